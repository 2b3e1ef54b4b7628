/*
 * Wraps a progress callback so that a fraction below 1 arriving within throttleInterval of the
 * last passed call is dropped. Copies share one state, and its mutex is held while the callback
 * runs.
 */
#include "app/throttled.h"

#include <mutex>
#include <optional>

namespace kolvia::app {

Progress throttled(Progress callback, MonotonicClock clock) {
    struct State {
        std::mutex mu;
        std::optional<Clock::time_point> lastPassed;
    };
    auto state = std::make_shared<State>();
    return [state, callback = std::move(callback), clock = std::move(clock)](double fraction) {
        std::lock_guard lock(state->mu);
        const auto now = clock();
        // For example, calls at 0, 20 and 60 ms: 0 passes as the first call, 20 is dropped and 60
        // passes.
        if (fraction < 1 && state->lastPassed && now - *state->lastPassed < throttleInterval) return;
        state->lastPassed = now;
        if (callback) callback(fraction);
    };
}

}  // namespace kolvia::app
