#pragma once
// The yardstick for the scan's first stage: a bare epoll loop that connects to every address of a subnet, as many
// at once as the scan, and closes each socket as soon as the connect is decided.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace kolvia::bench {

// Returns how many connects were accepted.
Result<std::size_t> connectSweep(const std::vector<std::string>& ips, std::uint16_t port, std::size_t inFlight,
                                 std::chrono::milliseconds timeLimit);

}  // namespace kolvia::bench
