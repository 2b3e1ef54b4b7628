#pragma once
// What an update of many devices shows on standard error while it runs: on a terminal, one live line per running
// device under the lines of those that have finished; elsewhere, just one line per finished device.

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/fleet.h"

namespace kolvia::cli {

class FleetDisplay {
public:
    FleetDisplay(std::ostream& err, bool live, std::size_t planned, std::optional<std::chrono::milliseconds> waitLimit);
    FleetDisplay(const FleetDisplay&) = delete;
    FleetDisplay& operator=(const FleetDisplay&) = delete;

    // May be called from several threads at once.
    void update(const app::FleetProgress& progress);
    // A line of its own above the live lines (a note after Ctrl-C).
    void note(const std::string& line);
    // Removes the live lines; what follows starts on a clean line.
    void finish();

private:
    struct Row {
        std::string ip;
        app::FleetStage stage = app::FleetStage::Downloading;
        double fraction = 0;
    };

    std::string rowText(const Row& row) const;
    void clearLive();
    void drawLive();

    std::mutex mu_;
    std::ostream& err_;
    const bool live_;
    const std::size_t planned_;
    const std::optional<std::chrono::milliseconds> waitLimit_;
    std::size_t finished_ = 0;
    std::vector<Row> running_;  // in the order they started
    std::size_t drawnLines_ = 0;
    std::chrono::steady_clock::time_point lastDraw_{};
};

// "verified", "updated", "failed: <message>", "skipped: <reason>" or "planned". The message is escaped as a log
// line holds it: a device's text in it cannot break the line or steer the terminal.
std::string resultText(const app::FleetEntry& entry);

}  // namespace kolvia::cli
