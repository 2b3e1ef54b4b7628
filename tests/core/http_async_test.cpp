/*
 * Tests the AsyncClient against a scripted slow server whose routes delay, never answer or send a
 * set number of bytes. Outcomes records each fetch's done call with its thread, so tests can check
 * that many requests run concurrently on one client thread, that each ends exactly once, and which
 * error each gets. The tests cover cancelling a context, ended contexts, per-request time limits,
 * body caps, connection reuse across chained and per-server requests, fetching from several
 * threads, and closing the client with requests still open.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "core/http/async_client.h"
#include "core/http/client.h"
#include "core/quote.h"
#include "tests/core/async_outcomes.h"
#include "tests/core/http_test_server.h"
#include "tests/support/http_server.h"
#include "tests/support/result_matchers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/slow_http_server.h"

namespace kolvia::http {
namespace {

using namespace std::chrono_literals;
using test::ErrorIs;
using test::ErrorMessage;
using test::IsOk;
using test::ScopedEnv;
using test::SlowHttpServer;
using test::TestHttpServer;
using testing::closedPort;
using testing::describe;
using ::testing::Each;
using testing::fetchOne;
using testing::get;
using ::testing::HasSubstr;
using testing::Outcomes;
using ::testing::StartsWith;

// Paths: /delay/<ms> answers "ok" after ms milliseconds, /never never answers, /bytes/<n> answers n bytes.
SlowHttpServer::Answer route(std::string_view, std::string_view target) {
    SlowHttpServer::Answer answer;
    // Parses the number after a path prefix, e.g. 400 from /delay/400.
    const auto number = [&](std::string_view prefix) { return std::stoul(std::string(target.substr(prefix.size()))); };
    if (target.starts_with("/delay/")) {
        answer.delay = std::chrono::milliseconds(number("/delay/"));
        answer.body = "ok";
    } else if (target == "/never") {
        answer.never = true;
    } else if (target.starts_with("/bytes/")) {
        answer.body = std::string(number("/bytes/"), 'b');
    } else {
        // Any other path gets a 404 status line.
        answer.statusLine = "HTTP/1.1 404 Not Found";
    }
    return answer;
}

class HttpAsyncTest : public ::testing::Test {
protected:
    ScopedEnv env_{ScopedEnv::withoutHttpSettings()};
    SlowHttpServer server_{route};
};

TEST_F(HttpAsyncTest, ManyRequestsAtOnceTakeAboutOneRequestsTime) {
    constexpr int kRequests = 300;
    constexpr auto kDelay = 400ms;
    Outcomes outcomes;
    // The 20 s limit is far above the 400 ms each request takes, so none times out.
    AsyncClient client(ClientOptions{.timeout = 20s});
    const auto start = Clock::now();
    for (int i = 0; i < kRequests; ++i) {
        client.fetch(Context::background(), get(server_.url(fmt::format("/delay/{}", kDelay.count()))), outcomes.add());
    }
    // All 300 fetches are submitted before waiting; one at a time, 300 × 400 ms would be 120 s,
    // well past the 30 s wait.
    ASSERT_TRUE(outcomes.waitAll(30s));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::cout << "[ figure  ] " << kRequests << " requests of " << kDelay.count() << " ms each took " << took.count()
              << " ms\n";
    for (const auto& result : outcomes.results()) {
        ASSERT_THAT(result, IsOk());
        EXPECT_EQ(result->head.status, 200);
        EXPECT_EQ(result->body, "ok");
    }
    // repeated counts done calls that arrived a second time for one fetch.
    EXPECT_EQ(outcomes.repeated(), 0);
    // One after another they would take 120 s; the bound is loose for a loaded machine.
    EXPECT_LT(took, kDelay * 10);
    // Every done call ran on the client's one thread.
    EXPECT_EQ(outcomes.threads().size(), 1u);
    // Done calls never run on the fetching thread here.
    EXPECT_FALSE(outcomes.threads().contains(std::this_thread::get_id()));
}

TEST_F(HttpAsyncTest, CancellingAContextEndsItsRequestsAtOnceAndOthersGoOn) {
    Outcomes cancelled;
    Outcomes kept;
    AsyncClient client;
    auto [doomed, cancel] = withCancel(Context::background());
    for (int i = 0; i < 20; ++i) {
        client.fetch(doomed, get(server_.url("/never")), cancelled.add());
        // Each doomed /never request is paired with a background one, so the cancel must end only
        // its own context's requests.
        client.fetch(Context::background(), get(server_.url("/delay/300")), kept.add());
    }
    // Gives the requests time to reach the server, so the cancel ends requests already under way.
    std::this_thread::sleep_for(100ms);
    const auto cancelledAt = Clock::now();
    cancel();
    ASSERT_TRUE(cancelled.waitAll(5s));
    const auto lag = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - cancelledAt);
    std::cout << "[ figure  ] 20 requests ended " << lag.count() << " us after cancel()\n";
    EXPECT_LT(lag, 1s);
    for (const auto& result : cancelled.results()) {
        EXPECT_THAT(result, ErrorIs(ErrorCode::Cancelled));
        // The message is the method, the quoted URL and the context's reason.
        EXPECT_THAT(result, ErrorMessage("Get " + quote(server_.url("/never")) + ": context canceled"));
    }
    ASSERT_TRUE(kept.waitAll(10s));
    EXPECT_THAT(kept.results(), Each(IsOk()));
    EXPECT_EQ(cancelled.repeated() + kept.repeated(), 0);
}

TEST_F(HttpAsyncTest, EndedContextSendsNothing) {
    AsyncClient client;
    auto [ctx, cancel] = withCancel(Context::background());
    cancel();
    EXPECT_THAT(fetchOne(client, ctx, get(server_.url("/delay/0"))), ErrorIs(ErrorCode::Cancelled));
    // No connection at all: an ended context stops the request before it is sent.
    EXPECT_EQ(server_.connectionsAccepted(), 0u);
}

TEST_F(HttpAsyncTest, TimeLimitEndsEachRequestOnItsOwn) {
    Outcomes outcomes;
    AsyncClient client(ClientOptions{.timeout = 300ms});
    const auto start = Clock::now();
    // Ten requests never answer and one answers at once; results keep add() order, so 0 to 9 are
    // the /never requests and 10 is the quick one.
    for (int i = 0; i < 10; ++i) client.fetch(Context::background(), get(server_.url("/never")), outcomes.add());
    client.fetch(Context::background(), get(server_.url("/delay/0")), outcomes.add());
    ASSERT_TRUE(outcomes.waitAll(10s));
    // Each request's limit is 300 ms, so the batch cannot finish much sooner.
    EXPECT_GE(Clock::now() - start, 290ms);
    const auto results = outcomes.results();
    for (int i = 0; i < 10; ++i) {
        EXPECT_THAT(results[i], ErrorIs(ErrorCode::DeadlineExceeded));
        EXPECT_THAT(results[i],
                    ErrorMessage(StartsWith("Get " + quote(server_.url("/never")) + ": Operation timed out")));
    }
    // The quick request succeeds even though ten others on the same client time out.
    EXPECT_THAT(results[10], IsOk());
}

TEST_F(HttpAsyncTest, BodyIsCapped) {
    AsyncClient client;
    // The cap is inclusive: 1000 bytes pass a limit of 1000, and 1001 fail.
    EXPECT_THAT(fetchOne(client, Context::background(), get(server_.url("/bytes/1000")), 1000), IsOk());
    EXPECT_THAT(fetchOne(client, Context::background(), get(server_.url("/bytes/1001")), 1000),
                ErrorMessage("Get " + quote(server_.url("/bytes/1001")) + ": response body larger than 1000 bytes"));
}

TEST_F(HttpAsyncTest, DoneMayStartTheNextRequestWhichReusesTheConnection) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> bodies;
    bool finished = false;
    std::function<void(int)> chain;
    AsyncClient client;
    chain = [&](int left) {
        // Each done call fetches the next, shorter body, so bodies arrive as 5, 4, 3, 2 and 1
        // bytes.
        client.fetch(Context::background(), get(server_.url(fmt::format("/bytes/{}", left))),
                     [&, left](Result<Response> result) {
                         // mu is still held when chain calls fetch, so fetch must return before
                         // running the new request's done call, which locks mu too.
                         std::lock_guard lock(mu);
                         bodies.push_back(result ? result->body : result.error().message());
                         if (left > 1 && result)
                             chain(left - 1);
                         else
                             finished = true;
                         cv.notify_all();
                     });
    };
    chain(5);
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return finished; }));
    EXPECT_THAT(bodies, ::testing::ElementsAre("bbbbb", "bbbb", "bbb", "bb", "b"));
    // One accepted connection means each chained request reused the one before it.
    EXPECT_EQ(server_.connectionsAccepted(), 1u);
}

// The client spreads servers over several connection caches: each server's requests must keep finding its
// connection, and cancelling requests that sit in different caches must end every one of them.
TEST_F(HttpAsyncTest, ManyServersKeepTheirConnectionsAndCancelTogether) {
    constexpr std::size_t kServers = 16;
    constexpr int kChain = 3;
    SlowHttpServer servers(route, kServers);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> failures;
    std::size_t chainsDone = 0;
    std::function<void(std::size_t, int)> chain;
    Outcomes cancelled;
    Outcomes after;
    AsyncClient client;
    chain = [&](std::size_t host, int left) {
        // Every chain runs three /delay/20 requests in sequence against its own server.
        client.fetch(Context::background(), get(servers.url("/delay/20", host)), [&, host, left](Result<Response> r) {
            std::lock_guard lock(mu);
            if (!r || r->body != "ok") failures.push_back(r ? r->body : r.error().message());
            if (left > 1 && r) return chain(host, left - 1);
            ++chainsDone;
            cv.notify_all();
        });
    };
    for (std::size_t host = 0; host < kServers; ++host) chain(host, kChain);
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return chainsDone == kServers; }));
        EXPECT_THAT(failures, ::testing::IsEmpty());
    }
    // One connection per server: each server's later requests found its cached connection.
    EXPECT_EQ(servers.connectionsAccepted(), kServers);

    auto [doomed, cancel] = withCancel(Context::background());
    for (std::size_t host = 0; host < kServers; ++host) {
        // One /never request per server, so the cancel has to reach requests in every cache.
        client.fetch(doomed, get(servers.url("/never", host)), cancelled.add());
    }
    std::this_thread::sleep_for(100ms);
    cancel();
    ASSERT_TRUE(cancelled.waitAll(5s));
    EXPECT_THAT(cancelled.results(), Each(ErrorIs(ErrorCode::Cancelled)));

    // The caches are still sound after requests left them mid-answer.
    for (std::size_t host = 0; host < kServers; ++host) {
        client.fetch(Context::background(), get(servers.url("/delay/0", host)), after.add());
    }
    ASSERT_TRUE(after.waitAll(20s));
    EXPECT_THAT(after.results(), Each(IsOk()));
    EXPECT_EQ(cancelled.repeated() + after.repeated(), 0);
}

TEST_F(HttpAsyncTest, FetchFromManyThreadsAtOnce) {
    Outcomes outcomes;
    AsyncClient client;
    {
        // The jthreads join when this block ends, so all 200 fetches are submitted before the
        // wait.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 50; ++i)
                    client.fetch(Context::background(), get(server_.url("/delay/1")), outcomes.add());
            });
        }
    }
    ASSERT_TRUE(outcomes.waitAll(20s));
    EXPECT_THAT(outcomes.results(), Each(IsOk()));
    EXPECT_EQ(outcomes.repeated(), 0);
}

TEST_F(HttpAsyncTest, DestructorEndsRunningRequestsWithACancellation) {
    Outcomes outcomes;
    std::atomic<int> startedFromDone{0};
    {
        AsyncClient client;
        // Thirty requests the server never answers are still open when the client is destroyed.
        for (int i = 0; i < 30; ++i) client.fetch(Context::background(), get(server_.url("/never")), outcomes.add());
        // A request started from a done call while the client closes still gets its own done call.
        client.fetch(Context::background(), get(server_.url("/never")), [&](Result<Response>) {
            // Runs during the client's shutdown; outcomes.add() grows the list, so the waitAll
            // below counts this fetch as well.
            client.fetch(Context::background(), get(server_.url("/never")), outcomes.add());
            ++startedFromDone;
        });
        // Let the requests reach the server before the client goes.
        for (int i = 0; i < 200 && server_.connectionsAccepted() < 31; ++i) std::this_thread::sleep_for(10ms);
    }
    // A zero wait: the destructor must already have delivered every done call, including the one
    // for the request started inside a done call.
    ASSERT_TRUE(outcomes.waitAll(0ms));
    EXPECT_EQ(startedFromDone.load(), 1);
    for (const auto& result : outcomes.results()) {
        EXPECT_THAT(result, ErrorIs(ErrorCode::Cancelled));
        // Closing gives its own message while keeping the Cancelled code.
        EXPECT_THAT(result, ErrorMessage("Get " + quote(server_.url("/never")) + ": the HTTP client was closed"));
    }
    EXPECT_EQ(outcomes.repeated(), 0);
}

}  // namespace
}  // namespace kolvia::http
