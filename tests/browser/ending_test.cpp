#include "browser/ending.h"

#include <gtest/gtest.h>

namespace kolvia::browser {
namespace {

using namespace std::chrono_literals;
using Clock = Ending::Clock;

// Times are offsets from the start; each step happens at its offset, then the verdict is asked at `at`.
struct Step {
    enum Kind { Pages, BrowserExit, Stop } kind;
    std::chrono::milliseconds when;
    std::size_t connected = 0;
};

struct EndingCase {
    std::string name;
    Ending::Mode mode;
    std::vector<Step> steps;
    std::chrono::milliseconds at;
    std::optional<int> status;  // nullopt: still running
};

class Rules : public ::testing::TestWithParam<EndingCase> {};

TEST_P(Rules, DecideTheEnd) {
    const auto& c = GetParam();
    const Clock::time_point start{};
    Ending ending(c.mode, start, 10s, 60s);
    for (const auto& step : c.steps) {
        switch (step.kind) {
            case Step::Pages:
                ending.pagesChanged(step.connected, start + step.when);
                break;
            case Step::BrowserExit:
                ending.browserExited(start + step.when);
                break;
            case Step::Stop:
                ending.stopRequested();
                break;
        }
    }
    const auto verdict = ending.verdict(start + c.at);
    EXPECT_EQ(verdict ? std::optional<int>(verdict->status) : std::nullopt, c.status);
    // Whenever the program still runs, the next change is announced no later than the verdict would flip.
    if (!verdict && c.status == std::nullopt) {
        if (const auto next = ending.nextChange()) {
            EXPECT_TRUE(ending.verdict(*next).has_value());
        }
    }
}

const auto W = Ending::Mode::Window;
const auto S = Ending::Mode::Serve;

INSTANTIATE_TEST_SUITE_P(
    Table, Rules,
    ::testing::Values(
        EndingCase{"PageOpen", W, {{Step::Pages, 1s, 1}}, 500s, std::nullopt},
        EndingCase{"WindowClosedWithItsBrowser",
                   W,
                   {{Step::Pages, 1s, 1}, {Step::Pages, 20s, 0}, {Step::BrowserExit, 20s}},
                   20s,
                   0},
        EndingCase{"ReloadWithinTheGrace",
                   W,
                   {{Step::Pages, 1s, 1}, {Step::Pages, 20s, 0}, {Step::Pages, 21s, 1}},
                   40s,
                   std::nullopt},
        EndingCase{
            "LastPageGoneJustUnderTheGrace", W, {{Step::Pages, 1s, 1}, {Step::Pages, 20s, 0}}, 29999ms, std::nullopt},
        EndingCase{"LastPageGoneForTheGrace", W, {{Step::Pages, 1s, 1}, {Step::Pages, 20s, 0}}, 30s, 0},
        // A browser that hands the page to an instance already running exits before the page connects.
        EndingCase{
            "HandedOverPageConnectsLater", W, {{Step::BrowserExit, 1s}, {Step::Pages, 3s, 1}}, 60s, std::nullopt},
        EndingCase{
            "HandedOverPageClosed", W, {{Step::BrowserExit, 1s}, {Step::Pages, 3s, 1}, {Step::Pages, 30s, 0}}, 40s, 0},
        EndingCase{"BrowserEndedWithoutAPage", W, {{Step::BrowserExit, 1s}}, 11s, 1},
        EndingCase{"NoPageYet", W, {}, 59s, std::nullopt}, EndingCase{"NoPageWithinTheLimit", W, {}, 60s, 1},
        EndingCase{"StopWhileOpen", W, {{Step::Pages, 1s, 1}, {Step::Stop, 2s}}, 2s, 0},
        EndingCase{"ServeOutlivesEveryPage",
                   S,
                   {{Step::Pages, 1s, 1}, {Step::Pages, 2s, 0}, {Step::BrowserExit, 2s}},
                   1000s,
                   std::nullopt},
        EndingCase{"ServeWithoutAnyPage", S, {}, 1000s, std::nullopt},
        EndingCase{"ServeStopped", S, {{Step::Stop, 5s}}, 5s, 0}),
    [](const auto& info) { return info.param.name; });

TEST(Ending, ItsNextChangeIsWhenTheGraceRunsOut) {
    const Clock::time_point start{};
    Ending ending(Ending::Mode::Window, start, 10s, 60s);
    ending.pagesChanged(1, start + 1s);
    EXPECT_EQ(ending.nextChange(), std::nullopt);
    ending.pagesChanged(0, start + 5s);
    EXPECT_EQ(ending.nextChange(), start + 15s);
}

}  // namespace
}  // namespace kolvia::browser
