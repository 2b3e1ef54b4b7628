/*
 * Shows a fleet update's progress on standard error. update() keeps running devices by IP, drops
 * one when its Done arrives and prints its result line. In live mode the drawn block is erased
 * with ANSI codes and redrawn as one row per running device plus a summary line, throttled except
 * when a device finishes. note() and finish() erase the block the same way before writing. One
 * mutex guards all state.
 */
#include "cli/fleet_display.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ostream>

#include "cli/command.h"
#include "core/log.h"

namespace kolvia::cli {
namespace {

using std::chrono::milliseconds;

// Progress arrives with every chunk; the terminal is redrawn at most this often (a device that finishes is
// shown at once).
constexpr milliseconds redrawEvery{100};
// Characters between the bar's brackets.
constexpr int barWidth = 20;

// ANSI: to the start of the line n lines up; erase to the end of the line; erase to the end of the screen.
std::string linesUp(std::size_t n) {
    // ESC[nF moves to the start of the line n lines up; for n 0 a carriage return goes to the
    // start of the current line.
    return n == 0 ? "\r" : fmt::format("\x1b[{}F", n);
}
constexpr std::string_view eraseLine = "\x1b[K";
constexpr std::string_view eraseBelow = "\x1b[J";

std::string_view stageName(app::FleetStage stage) {
    switch (stage) {
        case app::FleetStage::Downloading:
            return "downloading";
        case app::FleetStage::Sending:
            return "sending";
        case app::FleetStage::Verifying:
            return "coming back";
        case app::FleetStage::Done:
            return "done";
    }
    // Reached only for a value outside the listed stages.
    return "";
}

std::string bar(double fraction) {
    // Clamped to 0..1 and rounded: fraction 0.53 gives lround(10.6) = 11 filled and 9 blank.
    const int filled = static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * barWidth));
    return fmt::format("[{}{}]", std::string(static_cast<std::size_t>(filled), '#'),
                       std::string(static_cast<std::size_t>(barWidth - filled), ' '));
}

}  // namespace

std::string resultText(const app::FleetEntry& entry) {
    const std::string status(app::to_string(entry.status));
    // logSafeText escapes the error so it stays on one line.
    return entry.error.empty() ? status : fmt::format("{}: {}", status, logSafeText(entry.error));
}

FleetDisplay::FleetDisplay(std::ostream& err, bool live, std::size_t planned, std::optional<milliseconds> waitLimit)
    : err_(err), live_(live), planned_(planned), waitLimit_(waitLimit) {}

std::string FleetDisplay::rowText(const Row& row) const {
    std::string detail;
    if (row.stage == app::FleetStage::Verifying && waitLimit_) {
        // While verifying, the fraction is the share of the wait limit used: 0.25 of a 120000 ms
        // limit gives 30 s, shown with formatDuration next to the limit.
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(row.fraction * *waitLimit_);
        detail = fmt::format("{} of {}", app::formatDuration(waited), app::formatDuration(*waitLimit_));
    } else {
        // Width 3 lines up 5% and 100%.
        detail = fmt::format("{:3}%", static_cast<int>(std::lround(std::clamp(row.fraction, 0.0, 1.0) * 100)));
    }
    // Width 15 fits the longest dotted IPv4 address, 11 the longest stage name, "coming back".
    return fmt::format("  {:<15} {:<11} {} {}", row.ip, stageName(row.stage), bar(row.fraction), detail);
}

void FleetDisplay::clearLive() {
    // Nothing drawn yet, so nothing to move up over.
    if (drawnLines_ == 0) return;
    // Each drawn line ended with '\n', so moving up drawnLines_ reaches the first of them;
    // eraseBelow then clears the whole block.
    err_ << linesUp(drawnLines_) << eraseBelow;
    drawnLines_ = 0;
}

void FleetDisplay::drawLive() {
    clearLive();
    // eraseLine after each row clears leftovers of a longer line that stood there.
    for (const Row& row : running_) err_ << rowText(row) << eraseLine << '\n';
    err_ << fmt::format("{} of {} done, {} running", finished_, planned_, running_.size()) << eraseLine << '\n';
    // The running rows plus the summary line; clearLive moves up this many.
    drawnLines_ = running_.size() + 1;
    err_.flush();
    // Stamps the draw for the throttle in update.
    lastDraw_ = std::chrono::steady_clock::now();
}

void FleetDisplay::update(const app::FleetProgress& progress) {
    // One lock over every member, since several threads report at once.
    std::lock_guard lock(mu_);
    const auto row = std::find_if(running_.begin(), running_.end(), [&](const Row& r) { return r.ip == progress.ip; });
    // A finished device leaves the live rows and gets a permanent line above them, drawn at once
    // regardless of the throttle.
    if (progress.stage == app::FleetStage::Done) {
        if (row != running_.end()) running_.erase(row);
        ++finished_;
        if (live_) clearLive();
        // A Done without an entry is counted but prints no line.
        if (progress.entry != nullptr) {
            // terminalText turns control characters into '?', so the IP and result cannot steer
            // the terminal.
            err_ << terminalText(fmt::format("{}  {}", progress.ip, resultText(*progress.entry))) << '\n';
        }
        if (live_) {
            drawLive();
        } else {
            err_.flush();
        }
        return;
    }
    // An IP's first progress appends a row, keeping rows in start order.
    if (row == running_.end()) {
        running_.push_back(Row{.ip = progress.ip, .stage = progress.stage, .fraction = progress.fraction});
    } else {
        row->stage = progress.stage;
        row->fraction = progress.fraction;
    }
    // Changes are drawn at most every redrawEvery; one skipped here shows at the next draw.
    if (live_ && std::chrono::steady_clock::now() - lastDraw_ >= redrawEvery) drawLive();
}

void FleetDisplay::note(const std::string& line) {
    std::lock_guard lock(mu_);
    // Clear, print, redraw: the note lands above the live rows instead of among them.
    if (live_) clearLive();
    err_ << line << '\n';
    if (live_) {
        drawLive();
    } else {
        err_.flush();
    }
}

void FleetDisplay::finish() {
    std::lock_guard lock(mu_);
    if (live_) clearLive();
    // No redraw, so the cursor ends at the start of a clean line.
    err_.flush();
}

}  // namespace kolvia::cli
