/*
 * Checks cancellation contexts: background() is a root that never ends, and withCancel and
 * withTimeout derive children that end with their parent or by their own cancel or deadline,
 * keeping the first reason. onDone subscriptions run a callback once when a context ends, or at
 * once if it already has, and never after the subscription is dropped; dropping waits for a
 * running callback. waitFor blocks until the end or a time limit, and an event sink set on a
 * context passes to its children.
 */
#include "core/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/result_matchers.h"

namespace kolvia {
namespace {

using namespace std::chrono_literals;
using test::ErrorIs;
using test::ErrorMessage;
using test::IsOk;

TEST(Context, BackgroundNeverEnds) {
    const Context root = Context::background();
    EXPECT_FALSE(root.done());
    EXPECT_FALSE(root.deadline().has_value());
    EXPECT_THAT(root.check(), IsOk());
    EXPECT_FALSE(root.waitFor(1ms));
}

TEST(Context, CancelEndsWithCancelled) {
    auto [ctx, cancel] = withCancel(Context::background());
    EXPECT_THAT(ctx.check(), IsOk());
    cancel();
    cancel();  // a second call changes nothing
    EXPECT_TRUE(ctx.done());
    EXPECT_THAT(ctx.check(), ErrorIs(ErrorCode::Cancelled));
    EXPECT_THAT(ctx.check(), ErrorMessage("context canceled"));
}

TEST(Context, DeadlineEndsWithDeadlineExceededEvenWhenNobodyLooks) {
    auto [ctx, cancel] = withTimeout(Context::background(), 30ms);
    std::atomic<bool> called{false};
    auto subscription = ctx.onDone([&] { called = true; });
    const auto start = Clock::now();
    // The timer thread ends the context; a registered callback learns of it without anyone polling.
    for (int i = 0; i < 200 && !called; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(called);
    // Polling allows up to 1 s; the 900 ms bound still catches a deadline that fires far later
    // than its 30 ms.
    EXPECT_LT(Clock::now() - start, 900ms);
    EXPECT_THAT(ctx.check(), ErrorIs(ErrorCode::DeadlineExceeded));
    EXPECT_THAT(ctx.check(), ErrorMessage("context deadline exceeded"));
    cancel();  // after the end, cancelling keeps the first reason
    EXPECT_THAT(ctx.check(), ErrorIs(ErrorCode::DeadlineExceeded));
}

TEST(Context, ChildrenEndWithTheirParentAndNotTheOtherWayRound) {
    auto [parent, cancelParent] = withCancel(Context::background());
    auto [child, cancelChild] = withCancel(parent);
    // The grandchild's own hour-long limit plays no part: it ends with its ancestor, and with the
    // parent's reason, Cancelled.
    auto [grandchild, cancelGrandchild] = withTimeout(child, 1h);
    auto [sibling, cancelSibling] = withCancel(parent);

    // Cancelling one child leaves its parent and its siblings running.
    cancelSibling();
    EXPECT_TRUE(sibling.done());
    EXPECT_FALSE(parent.done());
    EXPECT_FALSE(child.done());

    cancelParent();
    EXPECT_THAT(child.check(), ErrorIs(ErrorCode::Cancelled));
    EXPECT_THAT(grandchild.check(), ErrorIs(ErrorCode::Cancelled));
}

TEST(Context, ParentDeadlineReachesChildren) {
    auto [parent, cancelParent] = withTimeout(Context::background(), 40ms);
    auto [child, cancelChild] = withCancel(parent);
    // A later deadline of its own does not extend what the parent allows.
    auto [late, cancelLate] = withTimeout(parent, 1h);
    // A child's deadline is the earlier of its own and its parent's, so late reports the parent's
    // 40 ms rather than an hour.
    EXPECT_EQ(child.deadline(), parent.deadline());
    EXPECT_EQ(late.deadline(), parent.deadline());

    EXPECT_TRUE(child.waitFor(5s));
    EXPECT_THAT(child.check(), ErrorIs(ErrorCode::DeadlineExceeded));
    EXPECT_TRUE(late.waitFor(5s));
    EXPECT_THAT(late.check(), ErrorIs(ErrorCode::DeadlineExceeded));
}

TEST(Context, EarlierChildDeadlineLeavesParentRunning) {
    auto [parent, cancelParent] = withTimeout(Context::background(), 1h);
    auto [child, cancelChild] = withTimeout(parent, 10ms);
    // Here the child's 10 ms is the earlier one, so it keeps its own deadline and ends alone.
    EXPECT_LT(*child.deadline(), *parent.deadline());
    EXPECT_TRUE(child.waitFor(5s));
    EXPECT_THAT(child.check(), ErrorIs(ErrorCode::DeadlineExceeded));
    EXPECT_FALSE(parent.done());
}

TEST(Context, OnDoneAfterTheEndRunsAtOnceOnTheCallingThread) {
    auto [ctx, cancel] = withCancel(Context::background());
    cancel();
    std::thread::id ranOn;
    auto subscription = ctx.onDone([&] { ranOn = std::this_thread::get_id(); });
    // The callback ran before onDone returned, on the test's own thread.
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(Context, OnDoneRunsOnceAndNotAfterItsSubscriptionIsDropped) {
    auto [ctx, cancel] = withCancel(Context::background());
    int kept = 0;
    int dropped = 0;
    auto subscription = ctx.onDone([&] { ++kept; });
    {
        // gone is dropped when this block closes, before the cancel, so its callback must never
        // run.
        auto gone = ctx.onDone([&] { ++dropped; });
    }
    cancel();
    cancel();
    // Two cancels, one call: a callback runs once per end.
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);
}

TEST(Context, DroppingASubscriptionWaitsForItsRunningCallback) {
    auto [ctx, cancel] = withCancel(Context::background());
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    auto subscription = ctx.onDone([&] {
        started = true;
        std::this_thread::sleep_for(100ms);
        finished = true;
    });
    // The callback runs on the cancelling thread and sleeps inside it for 100 ms while the test
    // drops the subscription.
    std::thread canceller([&cancel] { cancel(); });
    for (int i = 0; i < 1000 && !started; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(started);
    // Whatever the callback uses may be freed right after this line, so the callback must be over.
    subscription = DoneSubscription();
    EXPECT_TRUE(finished);
    canceller.join();
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
    auto [ctx, cancel] = withCancel(Context::background());
    std::thread canceller([&cancel] {
        std::this_thread::sleep_for(20ms);
        cancel();
    });
    const auto start = Clock::now();
    // true means the context ended; the 2 s bound shows the wait woke at the cancel rather than
    // running out its 10 s.
    EXPECT_TRUE(ctx.waitFor(10s));
    EXPECT_LT(Clock::now() - start, 2s);
    canceller.join();
}

TEST(Context, WaitReturnsFalseWhenTheTimeComesFirst) {
    auto [ctx, cancel] = withCancel(Context::background());
    const auto start = Clock::now();
    EXPECT_FALSE(ctx.waitFor(20ms));
    // false means the time ran out first, and the wait lasted the whole 20 ms.
    EXPECT_GE(Clock::now() - start, 20ms);
}

class RecordingSink : public EventSink {
public:
    // Records only event names and ignores the payload.
    void emit(std::string_view name, const nlohmann::ordered_json&) override { names.emplace_back(name); }
    std::vector<std::string> names;
};

TEST(Context, EventSinkIsInheritedByChildren) {
    auto sink = std::make_shared<RecordingSink>();
    const Context app = withEventSink(Context::background(), sink);
    auto [child, cancel] = withTimeout(app, 1h);
    ASSERT_EQ(child.eventSink(), sink);
    // 0.5 converts to a JSON number for the payload.
    child.eventSink()->emit("scan:progress", 0.5);
    EXPECT_THAT(sink->names, ::testing::ElementsAre("scan:progress"));
    // background() has no sink, so code reading eventSink() has to allow for null.
    EXPECT_EQ(Context::background().eventSink(), nullptr);
}

}  // namespace
}  // namespace kolvia
