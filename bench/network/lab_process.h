#pragma once
// A kolvia-devsim lab in a process of its own, so that the scan's memory and threads are measured without it.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"

namespace kolvia::bench {

class LabProcess {
public:
    // Starts kolvia-devsim with args and waits until it reports every device listening.
    static Result<LabProcess> start(const std::vector<std::string>& args);
    LabProcess(LabProcess&& other) noexcept;
    LabProcess& operator=(LabProcess&&) = delete;
    ~LabProcess();

    // How long it took from the start until every device listened.
    std::chrono::duration<double> startTime() const { return startTime_; }
    int threads() const;

private:
    LabProcess(pid_t pid, std::chrono::duration<double> startTime) : pid_(pid), startTime_(startTime) {}
    pid_t pid_ = -1;
    std::chrono::duration<double> startTime_{};
};

}  // namespace kolvia::bench
