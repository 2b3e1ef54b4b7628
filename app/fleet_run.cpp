// Running the planned updates of many devices: a fixed number at a time, one download per release.
#include <algorithm>
#include <thread>

#include "app/fleet.h"
#include "app/shared_downloads.h"

namespace kolvia::app {
namespace {

// References that updateOne needs. Everything they point to lives in run or is passed to it, and
// the workers are joined before run returns.
struct RunState {
    const Context& ctx;
    const FleetOptions& options;
    SharedDownloads& downloads;
    const FleetProgressFn& onProgress;
};

void report(const RunState& run, const FleetEntry& entry, FleetStage stage, double fraction) {
    if (run.onProgress) run.onProgress(FleetProgress{.ip = entry.device.IP, .stage = stage, .fraction = fraction});
}

// A cancelled step says so in one word; every other failure keeps its own message.
void markFailed(FleetEntry& entry, const Error& error) {
    entry.status = FleetStatus::Failed;
    entry.error = is(error, ErrorCode::Cancelled) ? "cancelled" : error.message();
}

// Runs one entry through download, upload and, if asked for, verification, reporting 0 at the
// start of each stage. The first step that fails marks the entry Failed and ends it, so every
// started entry leaves Planned.
void updateOne(const RunState& run, FleetEntry& entry) {
    const std::string& ip = entry.device.IP;
    const std::string& type = entry.device.Type;

    report(run, entry, FleetStage::Downloading, 0);
    // Every worker goes through the same SharedDownloads, which yields the local path of the
    // release file.
    const auto path = run.downloads.get(
        run.ctx, entry.release, [&](double fraction) { report(run, entry, FleetStage::Downloading, fraction); });
    if (!path) return markFailed(entry, path.error());

    report(run, entry, FleetStage::Sending, 0);
    const Status sent = network::Upgrade(
        run.ctx, ip, type, *path, [&](double fraction) { report(run, entry, FleetStage::Sending, fraction); },
        run.options.upgrade);
    if (!sent) return markFailed(entry, sent.error());
    // Without verify options the entry stays Updated; with them it ends up either Verified or
    // Failed.
    entry.status = FleetStatus::Updated;
    if (!run.options.verify) return;

    report(run, entry, FleetStage::Verifying, 0);
    const Status back =
        VerifyUpdate(run.ctx, ip, type, entry.release.Version, run.options.upgrade.httpPort, *run.options.verify,
                     [&](const VerifyProgress& progress) {
                         // The fraction is waited divided by limit, capped at 1. For example,
                         // 45000 ms of a 30000 ms limit reports 1. A zero limit reports 0 instead
                         // of dividing by zero.
                         const double limit = static_cast<double>(progress.limit.count());
                         const double waited = static_cast<double>(progress.waited.count());
                         report(run, entry, FleetStage::Verifying, limit > 0 ? std::min(1.0, waited / limit) : 0);
                     });
    if (!back) return markFailed(entry, back.error());
    entry.status = FleetStatus::Verified;
}

}  // namespace

FleetStats FleetRun::run(const Context& ctx, std::vector<FleetEntry>& entries, const FleetProgressFn& onProgress) {
    // A child context lets cancel() stop every running update at once without touching the
    // caller's context.
    auto [runCtx, cancel] = withCancel(ctx);
    CancelOnExit cancelOnExit(cancel);
    {
        std::lock_guard lock(mu_);
        cancel_ = cancel;
        // cancel() may already have been called before run stored cancel_; checking cancelled_
        // here makes that early cancel reach the new context.
        if (cancelled_) cancel();
    }

    std::vector<FleetEntry*> queue;
    for (FleetEntry& entry : entries) {
        if (entry.status == FleetStatus::Planned) queue.push_back(&entry);
    }

    // One client, with the download time limit as its timeout, serves every download of this run.
    const http::Client downloadClient(http::ClientOptions{.timeout = options_.downloadTimeLimit});
    SharedDownloads downloads(cache_, downloadClient);
    const RunState state{runCtx, options_, downloads, onProgress};

    std::atomic<std::size_t> next{0};
    std::mutex countMu;
    std::size_t running = 0;
    FleetStats stats;
    {
        std::vector<std::jthread> workers;
        // This starts at least one worker and no more than there are queued entries, so an empty
        // queue starts none.
        const std::size_t count = std::min(std::max<std::size_t>(options_.jobs, 1), queue.size());
        for (std::size_t w = 0; w < count; ++w) {
            workers.emplace_back([&] {
                // The stop flag is checked before each new entry, so a stop lets running updates
                // finish but takes nothing more from the queue.
                while (!stopStarting_) {
                    // next is atomic, so each index is taken by exactly one worker; an index past
                    // the end makes that worker return.
                    const std::size_t i = next++;
                    if (i >= queue.size()) return;
                    {
                        std::lock_guard lock(countMu);
                        // peakRunning is the highest number of updateOne calls in progress at
                        // once, counted under countMu.
                        stats.peakRunning = std::max(stats.peakRunning, ++running);
                    }
                    updateOne(state, *queue[i]);
                    {
                        std::lock_guard lock(countMu);
                        --running;
                    }
                    // Done carries a pointer to the finished entry, which lives in the caller's
                    // entries vector.
                    if (onProgress)
                        onProgress(FleetProgress{
                            .ip = queue[i]->device.IP, .stage = FleetStage::Done, .fraction = 1, .entry = queue[i]});
                }
            });
        }
    }  // the workers join here

    // Entries still Planned were never taken by a worker because of a stop, so they become Skipped
    // with the notStarted reason.
    for (FleetEntry* entry : queue) {
        if (entry->status != FleetStatus::Planned) continue;
        entry->status = FleetStatus::Skipped;
        entry->error = std::string(notStarted);
    }
    stats.downloads = downloads.downloads();
    {
        std::lock_guard lock(mu_);
        // Cleared so that a later cancel() does not call the finished run's cancel function;
        // cancelled_ stays set.
        cancel_ = CancelFunc();
    }
    return stats;
}

void FleetRun::cancel() {
    // The flag is set before the lock is taken, so workers stop taking entries at once; cancelled_
    // covers a run that has not yet stored cancel_.
    stopStarting_ = true;
    std::lock_guard lock(mu_);
    cancelled_ = true;
    if (cancel_) cancel_();
}

}  // namespace kolvia::app
