/*
 * Paces on-link connects with two limits, and tryTake checks both: a count of held neighbour
 * entries against the bound, and a token bucket that refills at bound per resolve time up to a
 * burst of bound/32, at least one. A successful take counts a running probe. releaseUnanswered or
 * releaseAnswered turns that probe into a timed hold, which expire drops once its time has passed,
 * and giveBack undoes a take outright. tryTake expires holds and refills tokens before it checks,
 * while nextChance only reads the state.
 */
#include "network/on_link/neighbour_budget.h"

#include <algorithm>

namespace kolvia::network {
namespace {

// Connects allowed at once, as a share of the bound: well below the 50 "no route to host" reports the kernel
// sends in a burst before it limits them to 1000 a second.
constexpr std::size_t burstShare = 32;

}  // namespace

// A bound of 0 becomes 1, and a resolve time under 1 ms counts as 1 ms to avoid dividing by zero.
// With bound 768 and 3 s, that gives 256 connects a second and a burst of 24, and the bucket
// starts full.
NeighbourBudget::NeighbourBudget(std::size_t bound, Clock::duration resolveTime, Clock::duration answeredHold)
    : bound_(std::max<std::size_t>(bound, 1)),
      resolveTime_(resolveTime),
      answeredHold_(answeredHold),
      perSecond_(static_cast<double>(bound_) / std::max(std::chrono::duration<double>(resolveTime).count(), 0.001)),
      burst_(static_cast<double>(std::max<std::size_t>(bound_ / burstShare, 1))),
      tokens_(burst_) {}

bool NeighbourBudget::tryTake(Clock::time_point now) {
    expire(now);
    refill(now);
    // A refused take consumes nothing.
    if (held() >= bound_ || tokens_ < 1) return false;
    tokens_ -= 1;
    ++probes_;
    peak_ = std::max(peak_, held());
    return true;
}

void NeighbourBudget::giveBack() {
    if (probes_ > 0) --probes_;
    // The token comes back, capped at the burst.
    tokens_ = std::min(tokens_ + 1, burst_);
}

void NeighbourBudget::releaseUnanswered(Clock::time_point started, Clock::time_point now) {
    // When started plus the resolve time has already passed, hold adds no timed entry.
    hold(started + resolveTime_, now);
}

void NeighbourBudget::releaseAnswered(Clock::time_point now) {
    hold(now + answeredHold_, now);
}

// When held, the earliest timed hold; with none, nullopt. When tokens are short, the last refill
// plus the time for one token, rounded up; the later of the two wins. Tokens 0.5 at 256 a second
// wait about 1.96 ms.
std::optional<Clock::time_point> NeighbourBudget::nextChance(Clock::time_point now) const {
    std::optional<Clock::time_point> chance;
    if (held() >= bound_) {
        if (timed_.empty()) return std::nullopt;
        chance = timed_.top();
    }
    if (tokens_ < 1) {
        const auto wait = std::chrono::duration<double>((1 - tokens_) / perSecond_);
        const auto refilled = refilled_.value_or(now) + std::chrono::ceil<Clock::duration>(wait);
        chance = std::max(chance.value_or(refilled), refilled);
    }
    return chance;
}

void NeighbourBudget::hold(Clock::time_point until, Clock::time_point now) {
    if (probes_ > 0) --probes_;
    if (until > now) timed_.push(until);
}

void NeighbourBudget::expire(Clock::time_point now) {
    while (!timed_.empty() && timed_.top() <= now) timed_.pop();
}

// The first call only records the time. A clock that goes back adds nothing, and refilled_ never
// moves backwards.
void NeighbourBudget::refill(Clock::time_point now) {
    if (refilled_ && now > *refilled_) {
        tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - *refilled_).count() * perSecond_);
    }
    if (!refilled_ || now > *refilled_) refilled_ = now;
}

}  // namespace kolvia::network
