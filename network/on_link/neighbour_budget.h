#pragma once
// Counts the neighbour entries that a scan's on-link probes hold, so that they stay below a bound. An entry is
// held from the connect until the kernel would reclaim it: for an address that never answers, until the kernel
// gives up resolving it (about 3 s after the connect); for an address that answered, until the entry has been
// idle long enough for the kernel's garbage collection (5 s).
//
// Connects are also spread out in time, at most bound per resolve time: the kernel gives up on a whole wave of
// silent addresses at once otherwise, and the "no route to host" it reports to each connect comes from a
// rate-limited source that drops most of such a burst.
//
// Used by the scan's event loop only: not thread-safe.

#include <chrono>
#include <cstddef>
#include <optional>
#include <queue>
#include <vector>

#include "core/context.h"

namespace kolvia::network {

class NeighbourBudget {
public:
    // How long the kernel keeps a resolved entry from its garbage collection.
    static constexpr Clock::duration kernelAnsweredHold = std::chrono::seconds(5);

    NeighbourBudget(std::size_t bound, Clock::duration resolveTime, Clock::duration answeredHold = kernelAnsweredHold);

    // Takes an entry for a connect about to start at `now`; false when the bound is reached or the connect
    // would come too soon after the ones before.
    bool tryTake(Clock::time_point now);
    // Gives back an entry taken for a connect that was never sent.
    void giveBack();
    // The kernel gave up on the address of the connect that started at `started` (or must have by now).
    void releaseUnanswered(Clock::time_point started, Clock::time_point now);
    // The address answered at `now` (a connection, or a refusal), or may have: its entry resolved.
    void releaseAnswered(Clock::time_point now);

    // When tryTake may succeed next by waiting alone; nullopt when only the end of a running probe can free room.
    std::optional<Clock::time_point> nextChance(Clock::time_point now) const;

    std::size_t bound() const { return bound_; }
    Clock::duration resolveTime() const { return resolveTime_; }
    // Entries held by running probes and by ended ones the kernel still keeps.
    std::size_t held() const { return probes_ + timed_.size(); }
    std::size_t peakHeld() const { return peak_; }

private:
    void expire(Clock::time_point now);
    void refill(Clock::time_point now);
    void hold(Clock::time_point until, Clock::time_point now);

    std::size_t bound_;
    Clock::duration resolveTime_;
    Clock::duration answeredHold_;
    double perSecond_;  // connects allowed per second on average
    double burst_;      // connects allowed at once
    double tokens_;
    std::optional<Clock::time_point> refilled_;
    std::size_t probes_ = 0;  // entries of probes still running
    std::priority_queue<Clock::time_point, std::vector<Clock::time_point>, std::greater<>> timed_;
    std::size_t peak_ = 0;
};

}  // namespace kolvia::network
