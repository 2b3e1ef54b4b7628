#pragma once

// Simulated devices for the simulator's own tests: one device on 127.0.0.1, its ports picked by the kernel.

#include <memory>
#include <string>

#include "devsim/config.h"
#include "devsim/device.h"

namespace devsim_test {

// A device of `type` on 127.0.0.1 with free ports and the simulator's default identity; its uploads go to a
// folder named `store` under the temporary directory.
kolvia::devsim::DeviceConfig loopback_device(kolvia::devsim::DeviceType type, const std::string& store);

// Starts the device; a device that cannot start fails the test and gives nullptr.
std::unique_ptr<kolvia::devsim::Device> start_device(const kolvia::devsim::DeviceConfig& config);

}  // namespace devsim_test
