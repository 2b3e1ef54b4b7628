/*
 * Draws progress events as a single line that is redrawn in place on a terminal. emit maps each
 * event's name and payload to a label, a fraction and an optional detail, and draw rewrites the
 * line after a carriage return. A change of label first ends the old line, so each stage keeps its
 * last state on screen. finish ends the line and forgets the label; mu_ keeps emit and finish from
 * interleaving their output.
 */
#include "cli/progress_sink.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ostream>

#include "app/verify.h"
#include "core/console.h"

namespace kolvia::cli {
namespace {

constexpr int barWidth = 30;

// An event without a label of its own shows its name.
std::string labelOf(std::string_view event, const nlohmann::ordered_json& payload) {
    if (event == "scan:progress") return "Scanning";
    if (event == "verify:progress" && payload.is_object()) {
        return fmt::format("Waiting for {} to come back", payload.value("ip", ""));
    }
    if (event == "update:progress" && payload.is_object()) {
        const std::string stage = payload.value("stage", "");
        const std::string ip = payload.value("ip", "");
        return fmt::format("{} {}", stage == "download" ? "Downloading for" : "Sending to", ip);
    }
    return std::string(event);
}

std::int64_t millisecondsIn(const nlohmann::ordered_json& payload, const char* name) {
    const auto it = payload.find(name);
    return it != payload.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// A wait shows its time rather than a percentage: "35 s of 10 min".
std::string detailOf(std::string_view event, const nlohmann::ordered_json& payload) {
    if (event != "verify:progress" || !payload.is_object()) return {};
    // The wait is floored to whole seconds, so 35750 ms is shown as 35000 ms.
    const std::int64_t waited = millisecondsIn(payload, "waited") / 1000 * 1000;
    return fmt::format("{} of {}", app::formatDuration(std::chrono::milliseconds(waited)),
                       app::formatDuration(std::chrono::milliseconds(millisecondsIn(payload, "limit"))));
}

// A bare number is the fraction itself. A wait gives waited over limit, so 30000 of 600000 ms is
// 0.05, and a missing or zero limit gives 0. Otherwise a numeric "done" is used, and anything else
// counts as 0.
double fractionOf(const nlohmann::ordered_json& payload) {
    if (payload.is_number()) return payload.get<double>();
    if (payload.is_object() && payload.contains("waited")) {
        const auto limit = millisecondsIn(payload, "limit");
        return limit > 0 ? static_cast<double>(millisecondsIn(payload, "waited")) / static_cast<double>(limit) : 0;
    }
    if (payload.is_object() && payload.contains("done") && payload["done"].is_number())
        return payload["done"].get<double>();
    return 0;
}

}  // namespace

ProgressSink::ProgressSink(std::ostream& terminal, bool interactive) : terminal_(terminal), interactive_(interactive) {}

ProgressSink::ProgressSink(std::ostream& terminal) : ProgressSink(terminal, isTerminal(StandardStream::Error)) {}

void ProgressSink::emit(std::string_view name, const nlohmann::ordered_json& payload) {
    // On a stream that is no terminal nothing is drawn, and the mutex is not even taken.
    if (!interactive_) return;
    std::lock_guard lock(mu_);
    draw(labelOf(name, payload), fractionOf(payload), detailOf(name, payload));
}

void ProgressSink::draw(const std::string& label, double fraction, const std::string& detail) {
    // A new label after a drawn bar moves to a fresh line instead of overwriting the finished
    // stage.
    if (!label_.empty() && label != label_) terminal_ << '\n';
    label_ = label;
    fraction = std::clamp(fraction, 0.0, 1.0);
    // With 30 cells, 0.5 fills 15. At 0.123, lround(3.69) fills 4, and the percentage shows "
    // 12%".
    const int filled = static_cast<int>(std::lround(fraction * barWidth));
    // The percentage has a fixed width of three digits. A detail varies in length, so the
    // erase-to-end-of-line sequence clears what a longer earlier text left behind.
    const std::string after =
        detail.empty() ? fmt::format("{:3}%", static_cast<int>(std::lround(fraction * 100))) : detail + "\x1b[K";
    terminal_ << fmt::format("\r{} [{}{}] {}", label, std::string(static_cast<std::size_t>(filled), '#'),
                             std::string(static_cast<std::size_t>(barWidth - filled), ' '), after)
              << std::flush;
}

void ProgressSink::finish() {
    std::lock_guard lock(mu_);
    if (!label_.empty()) terminal_ << '\n' << std::flush;
    label_.clear();
}

}  // namespace kolvia::cli
