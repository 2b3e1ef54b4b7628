#pragma once
// Runs one measured piece of work in a child process of its own, so that each figure of peak memory belongs to
// that work alone, and collects what it reports.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"

namespace kolvia::bench {

struct Figures {
    double seconds = 0;           // from the call to its return
    double cancelToReturn = -1;   // from the cancel to the return; below 0 when not cancelled
    std::uint64_t addresses = 0;  // addresses reported done
    std::uint64_t devices = 0;
    long peakRssKiB = 0;  // the process's high-water mark (VmHWM)
    int threadsBefore = 0;
    int threadsPeak = 0;  // most threads seen while the work ran, the sampler included
    std::uint64_t peakInFlight = 0;
    std::uint64_t peakSshLogins = 0;
    char error[256] = {};
};

// Calls work in a forked child with a thread that samples the child's thread count; the child's figures come back
// with the high-water mark of its memory filled in.
Result<Figures> inChild(const std::function<Figures()>& work);

// The process's own counts, from /proc/self/status.
int threadCount();
long peakRssKiB();

}  // namespace kolvia::bench
