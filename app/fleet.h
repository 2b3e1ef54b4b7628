#pragma once
// Updating many devices at once: a plan made from the devices a scan found and the newest releases (the page's
// offer rules decide), then the planned updates run a few at a time, each release downloaded once for all.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/verify.h"
#include "core/context.h"
#include "core/json.h"
#include "network/device.h"
#include "network/upgrade.h"
#include "releases/cache.h"
#include "releases/release.h"

namespace kolvia::app {

enum class FleetStatus {
    Planned,   // to be updated
    Skipped,   // not updated; error holds why
    Updated,   // the release was handed over
    Verified,  // and the device came back with its version
    Failed,    // error holds the message
};

std::string_view to_string(FleetStatus status);

// One device of a plan and, after the run, what became of it.
struct FleetEntry {
    network::Device device;
    releases::Release release;  // the release its offer names
    bool move = false;          // the image move, which replaces the device's operating system
    FleetStatus status = FleetStatus::Planned;
    std::string error;  // the failure, or the reason for skipping
};

// {"ip","type","hostname","from","to","release","move","status","error"} in that order.
json::OrderedJson toJson(const FleetEntry& entry);

struct PlanOptions {
    std::optional<std::string> type;  // only devices of this type ("Lumox" or "Halvo")
    bool allowMove = false;           // plan image moves too; otherwise they are skipped
};

struct FleetPlan {
    std::vector<FleetEntry> entries;  // every device with an offer, in address order
    std::size_t upToDate = 0;         // devices no newer release is offered to
    std::size_t unknown = 0;          // devices whose version, or the release they need, is unknown
};

// The reason an image move is skipped without PlanOptions::allowMove.
inline constexpr std::string_view moveNotAllowed =
    "an image move replaces the operating system; allow it with --allow-move";

FleetPlan planUpdates(const std::vector<network::Device>& devices, const std::vector<releases::Release>& releases,
                      const PlanOptions& options);

std::size_t countStatus(const std::vector<FleetEntry>& entries, FleetStatus status);

struct FleetOptions {
    std::size_t jobs = 4;                 // updates running at once; a device counts as running until it is verified
    std::optional<VerifyOptions> verify;  // wait for every device to come back with its release
    network::UpgradeOptions upgrade;
    std::chrono::milliseconds downloadTimeLimit{std::chrono::seconds(600)};
};

// Where one device's update is.
enum class FleetStage { Downloading, Sending, Verifying, Done };

struct FleetProgress {
    std::string ip;
    FleetStage stage = FleetStage::Downloading;
    double fraction = 0;                // of the download or the upload; of the wait's limit while verifying
    const FleetEntry* entry = nullptr;  // Done: the finished entry
};

using FleetProgressFn = std::function<void(const FleetProgress&)>;

// How a run went, for tests and benchmarks.
struct FleetStats {
    std::size_t peakRunning = 0;
    std::size_t downloads = 0;  // calls of the release cache's Download
};

// One run over the planned entries of a plan. stopStarting() and cancel() may be called from any thread while
// run() runs (the first and the second Ctrl-C).
class FleetRun {
public:
    FleetRun(releases::Cache& cache, FleetOptions options) : cache_(cache), options_(std::move(options)) {}

    // Updates every Planned entry and sets its status; returns when every started update has ended. A failed
    // update does not stop the others; entries never started keep a Skipped status with the reason.
    // onProgress may be called from several threads at once.
    FleetStats run(const Context& ctx, std::vector<FleetEntry>& entries, const FleetProgressFn& onProgress);

    // No further update starts; those running go on.
    void stopStarting() { stopStarting_ = true; }
    // The running updates are cancelled too.
    void cancel();

private:
    releases::Cache& cache_;
    FleetOptions options_;
    std::atomic<bool> stopStarting_{false};
    std::mutex mu_;
    CancelFunc cancel_;
    bool cancelled_ = false;
};

// The reason for entries that a stop left unstarted.
inline constexpr std::string_view notStarted = "not started: interrupted";

}  // namespace kolvia::app
