/*
 * Builds the loopback DeviceConfig used by the simulator's own tests and starts a device from it.
 * Because both ports are 0, callers read the chosen ports back from the started device.
 */
#include "loopback_device.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace devsim_test {

using kolvia::devsim::Device;
using kolvia::devsim::DeviceConfig;
using kolvia::devsim::DeviceType;

DeviceConfig loopback_device(DeviceType type, const std::string& store) {
    DeviceConfig c;
    c.ip = "127.0.0.1";
    c.type = type;
    c.ssh_port = 0;
    c.http_port = 0;
    c.store_dir = std::filesystem::temp_directory_path() / "devsim-tests" / store;
    fill_defaults(c);
    return c;
}

std::unique_ptr<Device> start_device(const DeviceConfig& config) {
    auto device = Device::start(config);
    EXPECT_TRUE(device.has_value()) << device.error();
    return device ? std::move(*device) : nullptr;
}

}  // namespace devsim_test
