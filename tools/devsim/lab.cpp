#include "devsim/lab.h"

#include <fmt/format.h>

namespace kolvia::devsim {

Expected<std::unique_ptr<Lab>> Lab::start(const LabConfig& config, Logger logger) {
    std::unique_ptr<Lab> lab(new Lab());
    for (const DeviceConfig& device : config.devices) {
        auto started = Device::start(device, logger, config.store_root);
        if (!started) return std::unexpected(started.error());  // the devices started so far stop with `lab`
        lab->devices_.push_back(std::move(*started));
    }
    return lab;
}

Lab::~Lab() {
    stop();
}

void Lab::stop() {
    // Stopping is mostly waiting (httplib notices a stop only on its next 100 ms poll): let every device
    // begin before waiting for any.
    for (auto& device : devices_) device->request_stop();
    for (auto& device : devices_) device->stop();
}

}  // namespace kolvia::devsim
