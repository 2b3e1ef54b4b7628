#include "app/verify.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "app/offers.h"
#include "core/http/client.h"
#include "core/quote.h"
#include "network/rpc.h"

namespace kolvia::app {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds progressEvery{1000};

// One whole number of a duration text: at most this many digits, so that no sum can overflow.
constexpr std::size_t maxDurationDigits = 9;

milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// A poll's outcome: the version the device answered with, or nothing when it did not answer.
std::optional<std::string> pollVersion(const Context& ctx, const http::Client& client, const std::string& host,
                                       std::string_view deviceType, Clock::time_point until) {
    auto [pollCtx, cancel] = withDeadline(ctx, until);
    CancelOnExit cancelOnExit(cancel);
    auto version = network::getVersion(pollCtx, client, host, deviceType);
    if (!version) return std::nullopt;
    return std::move(*version);
}

}  // namespace

Status VerifyUpdate(const Context& ctx, std::string_view ip, std::string_view deviceType, std::string_view wantVersion,
                    std::uint16_t httpPort, const VerifyOptions& options, const VerifyProgressFn& onProgress) {
    const auto want = parseVersion(wantVersion);
    if (!want) return fail("cannot verify against {}: not a version", quote(wantVersion));

    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + options.limit;
    Clock::time_point nextPoll = start + options.firstPoll;
    const http::Client client(http::ClientOptions{.timeout = options.requestLimit});
    const std::string host = network::httpHost(ip, httpPort);

    bool wentAway = false;
    std::optional<std::string> stillReports;  // the old version, while the device has not gone away yet
    const auto report = [&] {
        if (onProgress)
            onProgress(VerifyProgress{.waited = since(start), .limit = options.limit, .wentAway = wentAway});
    };

    while (true) {
        // Sleep until the next poll, showing the wait about once a second.
        while (Clock::now() < nextPoll && Clock::now() < end) {
            const Clock::time_point wake = std::min({nextPoll, end, Clock::now() + progressEvery});
            if (ctx.waitUntil(wake)) return ctx.check();
            report();
        }
        if (Clock::now() >= end) break;

        const auto version =
            pollVersion(ctx, client, host, deviceType, std::min(Clock::now() + options.requestLimit, end));
        TRY(ctx.check());  // a cancelled wait, not an unreachable device
        if (!version) {
            // A poll that the end of the wait cut short says nothing about the device.
            if (Clock::now() < end) wentAway = true;
        } else if (const auto got = parseVersion(*version); got && compareVersions(*got, *want) == 0) {
            report();
            return {};
        } else if (wentAway) {
            return fail("came back with version {}", quote(*version));
        } else {
            stillReports = *version;
        }
        report();
        // Polls keep their rhythm, but a slow one is not followed by a burst to catch up.
        nextPoll = std::max(nextPoll + options.interval, Clock::now());
    }
    if (!wentAway && stillReports) {
        return fail("did not come back within {}: it still reports version {}", formatDuration(options.limit),
                    quote(*stillReports));
    }
    return fail("did not come back within {}", formatDuration(options.limit));
}

std::string formatDuration(milliseconds duration) {
    const auto ms = duration.count();
    if (ms != 0 && ms % 3'600'000 == 0) return fmt::format("{} h", ms / 3'600'000);
    if (ms != 0 && ms % 60'000 == 0) return fmt::format("{} min", ms / 60'000);
    if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
    return fmt::format("{} ms", ms);
}

std::optional<milliseconds> parseDuration(std::string_view text) {
    if (text.empty()) return std::nullopt;
    milliseconds total{0};
    while (!text.empty()) {
        std::size_t digits = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
        if (digits == 0 || digits > maxDurationDigits) return std::nullopt;
        std::int64_t number = 0;
        for (const char c : text.substr(0, digits)) number = number * 10 + (c - '0');
        text.remove_prefix(digits);

        std::size_t letters = 0;
        while (letters < text.size() && text[letters] >= 'a' && text[letters] <= 'z') ++letters;
        const std::string_view unit = text.substr(0, letters);
        text.remove_prefix(letters);
        if (unit == "ms") {
            total += milliseconds(number);
        } else if (unit == "s") {
            total += std::chrono::seconds(number);
        } else if (unit == "m") {
            total += std::chrono::minutes(number);
        } else if (unit == "h") {
            total += std::chrono::hours(number);
        } else {
            return std::nullopt;
        }
    }
    if (total.count() == 0) return std::nullopt;
    return total;
}

}  // namespace kolvia::app
