/*
 * Turns --wait into a WaitChoice. Without the option there is no limit and no error; a bare --wait
 * gives defaultWaitLimit; a value goes through app::parseDuration, and a value it rejects becomes
 * a usage error message.
 */
#include "cli/wait_option.h"

#include <fmt/format.h>

#include "app/verify.h"
#include "core/quote.h"

namespace kolvia::cli {

WaitChoice waitChoice(const Invocation& call) {
    if (!call.has(waitOption.name)) return {};
    const std::string text = call.value(waitOption.name);
    if (text.empty()) return WaitChoice{.limit = defaultWaitLimit, .error = {}};
    const auto limit = app::parseDuration(text);
    if (!limit)
        return WaitChoice{.limit = std::nullopt,
                          .error = fmt::format("--wait: {} is no duration (e.g. 90s, 10m, 1h)", quote(text))};
    return WaitChoice{.limit = *limit, .error = {}};
}

}  // namespace kolvia::cli
