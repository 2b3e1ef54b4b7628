#include "cli/progress_sink.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ostream>

#include <fmt/format.h>

namespace kolvia::cli {
namespace {

constexpr int barWidth = 30;

std::string labelOf(std::string_view event, const nlohmann::ordered_json& payload) {
    if (event == "scan:progress") return "Scanning";
    if (event == "update:progress" && payload.is_object()) {
        const std::string stage = payload.value("stage", "");
        const std::string ip = payload.value("ip", "");
        return fmt::format("{} {}", stage == "download" ? "Downloading for" : "Sending to", ip);
    }
    return std::string(event);
}

double fractionOf(const nlohmann::ordered_json& payload) {
    if (payload.is_number()) return payload.get<double>();
    if (payload.is_object() && payload.contains("done") && payload["done"].is_number()) return payload["done"].get<double>();
    return 0;
}

}  // namespace

ProgressSink::ProgressSink(std::ostream& terminal, bool interactive) : terminal_(terminal), interactive_(interactive) {}

ProgressSink::ProgressSink(std::ostream& terminal) : ProgressSink(terminal, isatty(STDERR_FILENO) == 1) {}

void ProgressSink::emit(std::string_view name, const nlohmann::ordered_json& payload) {
    if (!interactive_) return;
    std::lock_guard lock(mu_);
    draw(labelOf(name, payload), fractionOf(payload));
}

void ProgressSink::draw(const std::string& label, double fraction) {
    if (!label_.empty() && label != label_) terminal_ << '\n';
    label_ = label;
    fraction = std::clamp(fraction, 0.0, 1.0);
    const int filled = static_cast<int>(std::lround(fraction * barWidth));
    terminal_ << fmt::format("\r{} [{}{}] {:3}%", label, std::string(static_cast<std::size_t>(filled), '#'),
                             std::string(static_cast<std::size_t>(barWidth - filled), ' '),
                             static_cast<int>(std::lround(fraction * 100)))
              << std::flush;
}

void ProgressSink::finish() {
    std::lock_guard lock(mu_);
    if (!label_.empty()) terminal_ << '\n' << std::flush;
    label_.clear();
}

}  // namespace kolvia::cli
