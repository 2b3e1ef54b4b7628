#pragma once
// Simulated devices started in-process for the update tests, each with its own upload folder.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "devsim/device.h"

namespace kolvia::update_test {

// A device of type on ip; httpPort 0 picks a free port. adjust may change the configuration before the start.
// Fails the calling test (and returns nullptr) when the device cannot start.
std::unique_ptr<devsim::Device> startDevice(devsim::DeviceType type, const std::filesystem::path& store,
                                            const std::string& ip = "127.0.0.1", std::uint16_t httpPort = 0,
                                            const std::function<void(devsim::DeviceConfig&)>& adjust = {});

}  // namespace kolvia::update_test
