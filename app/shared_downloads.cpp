/*
 * Makes each release name download once, however many threads ask for it. The first get for a name
 * creates its slot and runs the download through the cache. Later callers wait on the slot and
 * register their progress callbacks as watchers, which the downloader feeds. All callers return
 * the same stored result. Slots are never erased, so a later get for a finished name returns its
 * result, even an error, at once.
 */
#include "app/shared_downloads.h"

#include <condition_variable>
#include <optional>
#include <vector>

namespace kolvia::app {

// One per release name; mu guards result and watchers.
struct SharedDownloads::Slot {
    std::mutex mu;
    std::condition_variable finished;
    std::optional<Result<std::string>> result;  // set once the download has ended
    std::vector<Progress> watchers;             // of the callers that wait
};

Result<std::string> SharedDownloads::get(const Context& ctx, const releases::Release& release,
                                         const Progress& onProgress) {
    std::shared_ptr<Slot> slot;
    bool downloader = false;
    {
        std::lock_guard lock(mu_);
        // operator[] inserts a null pointer for an unseen name, so a null entry means no download
        // has started.
        std::shared_ptr<Slot>& entry = slots_[release.Name];
        if (!entry) {
            entry = std::make_shared<Slot>();
            downloader = true;
        }
        slot = entry;
    }

    if (!downloader) {
        std::unique_lock lock(slot->mu);
        // Watchers register only while the download is still running.
        if (!slot->result && onProgress) slot->watchers.push_back(onProgress);
        slot->finished.wait(lock, [&] { return slot->result.has_value(); });
        return *slot->result;
    }

    const auto progress = [&](double fraction) {
        if (onProgress) onProgress(fraction);
        std::vector<Progress> watchers;
        {
            std::lock_guard lock(slot->mu);
            // The list is copied under the lock and the watchers are called outside it, so a
            // watcher never runs while slot->mu is held.
            watchers = slot->watchers;
        }
        for (const Progress& watcher : watchers) watcher(fraction);
    };
    Result<std::string> result = cache_.Download(ctx, client_, release, progress);
    {
        std::lock_guard lock(slot->mu);
        // The result is stored before notify_all, so the woken waiters' predicate sees it.
        slot->result = result;
        slot->watchers.clear();
    }
    slot->finished.notify_all();
    return result;
}

std::size_t SharedDownloads::downloads() const {
    std::lock_guard lock(mu_);
    return slots_.size();
}

}  // namespace kolvia::app
