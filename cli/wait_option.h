#pragma once
// --wait[=DURATION], shared by update and update-all: after the hand-over, wait for each device to come back
// with the release's version.

#include <chrono>
#include <optional>
#include <string>

#include "cli/command.h"

namespace kolvia::cli {

inline constexpr std::chrono::minutes defaultWaitLimit{10};

inline constexpr Option waitOption{"--wait", Option::Takes::OptionalValue, "DURATION",
                                   "wait until the device is back with the release (at most DURATION, default "
                                   "10m; e.g. 90s, 5m, 1h)"};

struct WaitChoice {
    std::optional<std::chrono::milliseconds> limit;  // nullopt: no waiting
    std::string error;                               // a usage error: DURATION is no duration
};

WaitChoice waitChoice(const Invocation& call);

}  // namespace kolvia::cli
