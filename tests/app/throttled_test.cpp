#include "app/throttled.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace kolvia::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A clock that moves only when the test says so.
struct ManualClock {
    Clock::time_point now{};
    MonotonicClock fn() {
        return [this] { return now; };
    }
};

TEST(Throttled, PassesTheFirstCallThenAtMostOnePer50msBelowOne) {
    ManualClock clock;
    std::vector<double> passed;
    auto progress = throttled([&](double f) { passed.push_back(f); }, clock.fn());
    // Calls 10 ms apart: 0 passes, then the one exactly 50 ms later, then 100 ms later.
    for (int i = 0; i <= 10; ++i) {
        progress(i / 100.0);
        clock.now += 10ms;
    }
    EXPECT_THAT(passed, ElementsAre(0.0, 0.05, 0.10));
}

TEST(Throttled, OneAlwaysPasses) {
    ManualClock clock;
    std::vector<double> passed;
    auto progress = throttled([&](double f) { passed.push_back(f); }, clock.fn());
    progress(0.5);
    clock.now += 1ms;
    progress(1);
    progress(1);
    clock.now += 1ms;
    progress(0.9);  // within 50 ms of the passed 1: dropped
    EXPECT_THAT(passed, ElementsAre(0.5, 1.0, 1.0));
}

TEST(Throttled, PassedCallsNeverOverlap) {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    auto progress = throttled([&](double) {
        if (inside.fetch_add(1) != 0) overlaps++;
        std::this_thread::sleep_for(100us);
        inside.fetch_sub(1);
    });
    std::vector<std::jthread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) progress(1);
        });
    }
    workers.clear();
    EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace kolvia::app
