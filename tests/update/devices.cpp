/*
 * Starts one simulated device for the update tests. The hostname "unit-7" and version "1.0.0" are
 * set before fill_defaults, and adjust runs last, so it can change any filled value.
 */
#include "devices.h"

#include <gtest/gtest.h>

namespace kolvia::update_test {

std::unique_ptr<devsim::Device> startDevice(devsim::DeviceType type, const std::filesystem::path& store,
                                            const std::string& ip, std::uint16_t httpPort,
                                            const std::function<void(devsim::DeviceConfig&)>& adjust) {
    devsim::DeviceConfig config;
    config.ip = ip;
    config.type = type;
    config.ssh_port = 0;
    config.http_port = httpPort;
    config.hostname = "unit-7";
    config.version = "1.0.0";
    config.store_dir = store;
    devsim::fill_defaults(config);
    if (adjust) adjust(config);
    auto device = devsim::Device::start(config);
    // error() is read only when the start failed, so a successful start never touches it.
    EXPECT_TRUE(device.has_value()) << (device ? "" : device.error());
    return device ? std::move(*device) : nullptr;
}

}  // namespace kolvia::update_test
