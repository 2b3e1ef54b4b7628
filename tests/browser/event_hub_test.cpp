/*
 * Checks how EventHub hands text to streams opened per session name. answer queues text for one
 * session and keeps it for that session's next stream. broadcast reaches only the streams open at
 * that moment. In these tests next returns the text, an empty string when nothing waits, or
 * nullopt once the stream has ended, whether by take-over, an overfull queue or shutdown.
 */
#include "browser/event_hub.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kolvia::browser {
namespace {

using namespace std::chrono_literals;

TEST(EventHub, AnswersWaitForTheSessionsNextStream) {
    EventHub hub;
    auto first = hub.open("page-1");
    ASSERT_TRUE(first);
    (*first)->close();
    hub.answer("page-1", "answer 1");
    hub.answer("gone", "dropped");  // a session never seen: nobody to answer
    auto again = hub.open("page-1");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->next(0ms), "answer 1");
    // Only the one answer was queued, so the second zero-wait read is empty rather than ended.
    EXPECT_EQ((*again)->next(0ms), "");
}

TEST(EventHub, EventsReachOnlyTheStreamsOpenWhenEmitted) {
    EventHub hub;
    auto a = hub.open("a");
    auto b = hub.open("b");
    ASSERT_TRUE(a && b);
    (*b)->close();
    hub.broadcast("progress 1");
    auto bAgain = hub.open("b");
    ASSERT_TRUE(bAgain);
    hub.broadcast("progress 2");
    EXPECT_EQ((*a)->next(0ms), "progress 1");
    EXPECT_EQ((*a)->next(0ms), "progress 2");
    // b's new stream opened after "progress 1" went out, so it sees only "progress 2".
    EXPECT_EQ((*bAgain)->next(0ms), "progress 2");
    EXPECT_EQ((*bAgain)->next(0ms), "");
}

TEST(EventHub, ANewStreamOfASessionTakesOverAndTheOldOneEnds) {
    EventHub hub;
    auto old = hub.open("page");
    ASSERT_TRUE(old);
    hub.answer("page", "queued");
    auto fresh = hub.open("page");
    ASSERT_TRUE(fresh);
    // nullopt, not empty: the second open ended this stream, and the answer queued on it moved to
    // the new one.
    EXPECT_EQ((*old)->next(0ms), std::nullopt);
    EXPECT_EQ((*fresh)->next(0ms), "queued");
    EXPECT_EQ(hub.connected(), 1U);
    old->reset();  // the old stream's end leaves the new one connected
    EXPECT_EQ(hub.connected(), 1U);
}

TEST(EventHub, CountsStreamsWithinItsBound) {
    EventHub hub(HubLimits{.maxStreams = 2});
    std::vector<std::size_t> counts;
    hub.onConnectedChanged([&](std::size_t n) { counts.push_back(n); });
    auto a = hub.open("a");
    auto b = hub.open("b");
    auto c = hub.open("c");
    ASSERT_TRUE(a && b);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "2 pages are connected already");
    a->reset();
    b->reset();
    // The refused third open fires no callback, so the list holds only the two opens and the two
    // resets.
    EXPECT_EQ(counts, (std::vector<std::size_t>{1, 2, 1, 0}));
}

TEST(EventHub, AStreamThatDoesNotReadIsCutAndItsAnswersDropped) {
    EventHub hub(HubLimits{.maxQueuedBytes = 10});
    auto stream = hub.open("slow");
    ASSERT_TRUE(stream);
    hub.broadcast("123456");
    hub.broadcast("123456");
    // Two six-byte messages make 12 queued bytes, over the bound of 10, so the stream is ended
    // instead of growing.
    EXPECT_EQ((*stream)->next(0ms), std::nullopt);
    stream->reset();
    auto again = hub.open("slow");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->next(0ms), "");
}

TEST(EventHub, ShutdownEndsAWaitingStreamAtOnce) {
    EventHub hub;
    auto stream = hub.open("page");
    ASSERT_TRUE(stream);
    std::jthread stopper([&] {
        std::this_thread::sleep_for(50ms);
        hub.shutdown();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ((*stream)->next(10s), std::nullopt);
    // The 5 s bound is half the 10 s wait, so passing shows shutdown woke the reader.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace kolvia::browser
