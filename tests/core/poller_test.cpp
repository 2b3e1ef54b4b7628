// The readiness wait that the HTTP client and the scan share (epoll on Linux, WSAPoll on Windows): events carry
// the key they were watched with, a forgotten socket reports nothing, and wake() ends a wait from another thread.
#include "core/http/poller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/test_socket.h"

namespace kolvia::http {
namespace {

using namespace std::chrono_literals;
namespace sockets = test::sockets;

// A connected pair over loopback: what one side sends, the other can read.
struct Pair {
    Pair() {
        int port = 0;
        listener = sockets::listenOn("127.0.0.1", port, 4);
        client = sockets::connectTo("127.0.0.1", port);
        server = sockets::acceptFrom(listener);
    }
    ~Pair() {
        for (const auto h : {client, server, listener}) sockets::closeSocket(h);
    }
    NativeSocket clientSocket() const { return static_cast<NativeSocket>(client); }
    sockets::Handle listener = sockets::invalid;
    sockets::Handle client = sockets::invalid;
    sockets::Handle server = sockets::invalid;
};

TEST(Poller, EventsCarryTheirKeysAndForgottenSocketsStaySilent) {
    auto poller = Poller::create();
    ASSERT_TRUE(poller) << poller.error().message();
    Pair a;
    Pair b;
    ASSERT_NE(a.server, sockets::invalid);
    ASSERT_NE(b.server, sockets::invalid);
    const std::uint64_t keyA = (std::uint64_t{7} << 32) | 3;  // a generation above a slot, as the scan makes them
    const std::uint64_t keyB = 42;
    ASSERT_TRUE((*poller)->watch(a.clientSocket(), Poller::Readable, keyA));
    ASSERT_TRUE((*poller)->watch(b.clientSocket(), Poller::Readable, keyB));

    // Nothing to read yet; both writable, but not watched for that.
    auto idle = (*poller)->wait(50ms);
    ASSERT_TRUE(idle);
    EXPECT_TRUE(idle->empty());

    sockets::sendSome(a.server, "x");
    sockets::sendSome(b.server, "y");
    (*poller)->forget(b.clientSocket());
    auto ready = (*poller)->wait(2s);
    ASSERT_TRUE(ready);
    ASSERT_EQ(ready->size(), 1u);
    EXPECT_EQ((*ready)[0].key, keyA);
    EXPECT_TRUE((*ready)[0].readable);

    // Watched again with another interest and key: the new key comes back.
    ASSERT_TRUE((*poller)->watch(a.clientSocket(), Poller::Readable | Poller::Writable, 5));
    auto again = (*poller)->wait(2s);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->size(), 1u);
    EXPECT_EQ((*again)[0].key, 5u);
    EXPECT_TRUE((*again)[0].writable);
}

TEST(Poller, WakeEndsAWaitFromAnotherThread) {
    auto poller = Poller::create();
    ASSERT_TRUE(poller);
    const auto start = std::chrono::steady_clock::now();
    std::thread waker([&] {
        std::this_thread::sleep_for(100ms);
        (*poller)->wake();
    });
    auto events = (*poller)->wait(std::nullopt);
    waker.join();
    ASSERT_TRUE(events);
    EXPECT_TRUE(events->empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace kolvia::http
