#pragma once

// A set of simulated devices started and stopped together.

#include <memory>
#include <vector>

#include "devsim/config.h"
#include "devsim/device.h"

namespace kolvia::devsim {

class Lab {
public:
    // Starts every device, or none: a device that cannot start stops those already running.
    static Expected<std::unique_ptr<Lab>> start(const LabConfig& config, Logger logger = {});
    ~Lab();

    const std::vector<std::unique_ptr<Device>>& devices() const { return devices_; }
    void stop();

private:
    Lab() = default;
    std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace kolvia::devsim
