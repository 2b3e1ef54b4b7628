#pragma once
// Proving an update: after the release is handed over, the device installs it and restarts; waiting until it
// answers again with the release's version is the only evidence that the update took.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace kolvia::app {

struct VerifyOptions {
    // From the hand-over to the first poll: a device answers with its old version until it goes down.
    std::chrono::milliseconds firstPoll{std::chrono::seconds(10)};
    std::chrono::milliseconds interval{std::chrono::seconds(5)};
    // Each version query, as in a scan.
    std::chrono::milliseconds requestLimit{std::chrono::seconds(3)};
    // From the hand-over until the device counts as lost.
    std::chrono::milliseconds limit{std::chrono::minutes(10)};
};

// How a wait is going, for progress displays; reported about once a second and after every poll.
struct VerifyProgress {
    std::chrono::milliseconds waited{0};
    std::chrono::milliseconds limit{0};
    bool wentAway = false;  // a poll found the device unreachable
};

using VerifyProgressFn = std::function<void(const VerifyProgress&)>;

// Polls the version of the device at ip (the query a scan uses for its type) until its triple equals that of
// wantVersion. An answer with another version before the device was ever unreachable means it has not restarted
// yet, and the wait goes on.
// Errors: "came back with version %q" (another version after being unreachable), "did not come back within
// <limit>", "did not come back within <limit>: it still reports version %q" (never unreachable), the context's.
Status VerifyUpdate(const Context& ctx, std::string_view ip, std::string_view deviceType, std::string_view wantVersion,
                    std::uint16_t httpPort, const VerifyOptions& options, const VerifyProgressFn& onProgress = {});

// "10 min", "90 s", "250 ms": the largest unit that shows the duration exactly.
std::string formatDuration(std::chrono::milliseconds duration);

// Parses "10m", "90s", "500ms", "1h", "1m30s" (a sequence of whole numbers with h, m, s or ms). nullopt when
// the text is no such duration or is zero.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

}  // namespace kolvia::app
