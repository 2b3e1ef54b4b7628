#pragma once
// Limits how often a progress callback reaches the page: at most one call per 50 ms below 1, while the first
// call and every call with 1 always pass. Passed calls never overlap and keep their order.

#include <chrono>
#include <functional>
#include <memory>

#include "core/context.h"
#include "core/progress.h"

namespace kolvia::app {

inline constexpr std::chrono::nanoseconds throttleInterval{50'000'000};

// A monotonic clock that tests can replace.
using MonotonicClock = std::function<Clock::time_point()>;

Progress throttled(
    Progress callback, MonotonicClock clock = [] { return Clock::now(); });

}  // namespace kolvia::app
