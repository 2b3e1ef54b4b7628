#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <regex>
#include <thread>

#include "core/http/async_client.h"
#include "core/http/client.h"
#include "core/quote.h"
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
using ::testing::Each;
using testing::get;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The outcomes of many fetches, each recorded once, with the thread its done call ran on.
class Outcomes {
public:
    AsyncClient::Done add() {
        std::size_t index = 0;
        {
            std::lock_guard lock(mu_);
            index = results_.size();
            results_.emplace_back(std::nullopt);
            threads_.emplace_back();
        }
        return [this, index](Result<Response> result) {
            std::lock_guard lock(mu_);
            if (results_[index]) ++repeated_;
            results_[index] = std::move(result);
            threads_[index] = std::this_thread::get_id();
            ++finished_;
            cv_.notify_all();
        };
    }
    // True when all outcomes came within d.
    bool waitAll(std::chrono::milliseconds d) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, d, [&] { return finished_ >= results_.size(); });
    }
    std::vector<Result<Response>> results() const {
        std::lock_guard lock(mu_);
        std::vector<Result<Response>> all;
        for (const auto& r : results_) all.push_back(r.value_or(fail("no outcome")));
        return all;
    }
    std::set<std::thread::id> threads() const {
        std::lock_guard lock(mu_);
        return {threads_.begin(), threads_.end()};
    }
    int repeated() const {
        std::lock_guard lock(mu_);
        return repeated_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::optional<Result<Response>>> results_;
    std::vector<std::thread::id> threads_;
    std::size_t finished_ = 0;
    int repeated_ = 0;
};

// Waits for one fetch of client.
Result<Response> fetchOne(AsyncClient& client, const Context& ctx, Request request,
                          std::size_t maxBody = std::size_t{64} << 20) {
    Outcomes outcomes;
    client.fetch(ctx, std::move(request), outcomes.add(), maxBody);
    if (!outcomes.waitAll(30s)) return fail("no answer within 30 s");
    return outcomes.results().front();
}

// Paths: /delay/<ms> answers "ok" after ms milliseconds, /never never answers, /bytes/<n> answers n bytes.
SlowHttpServer::Answer route(std::string_view, std::string_view target) {
    SlowHttpServer::Answer answer;
    const auto number = [&](std::string_view prefix) { return std::stoul(std::string(target.substr(prefix.size()))); };
    if (target.starts_with("/delay/")) {
        answer.delay = std::chrono::milliseconds(number("/delay/"));
        answer.body = "ok";
    } else if (target == "/never") {
        answer.never = true;
    } else if (target.starts_with("/bytes/")) {
        answer.body = std::string(number("/bytes/"), 'b');
    } else {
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
    AsyncClient client(ClientOptions{.timeout = 20s});
    const auto start = Clock::now();
    for (int i = 0; i < kRequests; ++i) {
        client.fetch(Context::background(), get(server_.url(fmt::format("/delay/{}", kDelay.count()))), outcomes.add());
    }
    ASSERT_TRUE(outcomes.waitAll(30s));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::cout << "[ figure  ] " << kRequests << " requests of " << kDelay.count() << " ms each took " << took.count()
              << " ms\n";
    for (const auto& result : outcomes.results()) {
        ASSERT_THAT(result, IsOk());
        EXPECT_EQ(result->head.status, 200);
        EXPECT_EQ(result->body, "ok");
    }
    EXPECT_EQ(outcomes.repeated(), 0);
    // One after another they would take 120 s; the bound is loose for a loaded machine.
    EXPECT_LT(took, kDelay * 10);
    // Every done call ran on the client's one thread.
    EXPECT_EQ(outcomes.threads().size(), 1u);
    EXPECT_FALSE(outcomes.threads().contains(std::this_thread::get_id()));
}

TEST_F(HttpAsyncTest, CancellingAContextEndsItsRequestsAtOnceAndOthersGoOn) {
    Outcomes cancelled;
    Outcomes kept;
    AsyncClient client;
    auto [doomed, cancel] = withCancel(Context::background());
    for (int i = 0; i < 20; ++i) {
        client.fetch(doomed, get(server_.url("/never")), cancelled.add());
        client.fetch(Context::background(), get(server_.url("/delay/300")), kept.add());
    }
    std::this_thread::sleep_for(100ms);
    const auto cancelledAt = Clock::now();
    cancel();
    ASSERT_TRUE(cancelled.waitAll(5s));
    const auto lag = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - cancelledAt);
    std::cout << "[ figure  ] 20 requests ended " << lag.count() << " us after cancel()\n";
    EXPECT_LT(lag, 1s);
    for (const auto& result : cancelled.results()) {
        EXPECT_THAT(result, ErrorIs(ErrorCode::Cancelled));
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
    EXPECT_EQ(server_.connectionsAccepted(), 0u);
}

TEST_F(HttpAsyncTest, TimeLimitEndsEachRequestOnItsOwn) {
    Outcomes outcomes;
    AsyncClient client(ClientOptions{.timeout = 300ms});
    const auto start = Clock::now();
    for (int i = 0; i < 10; ++i) client.fetch(Context::background(), get(server_.url("/never")), outcomes.add());
    client.fetch(Context::background(), get(server_.url("/delay/0")), outcomes.add());
    ASSERT_TRUE(outcomes.waitAll(10s));
    EXPECT_GE(Clock::now() - start, 290ms);
    const auto results = outcomes.results();
    for (int i = 0; i < 10; ++i) {
        EXPECT_THAT(results[i], ErrorIs(ErrorCode::DeadlineExceeded));
        EXPECT_THAT(results[i],
                    ErrorMessage(StartsWith("Get " + quote(server_.url("/never")) + ": Operation timed out")));
    }
    EXPECT_THAT(results[10], IsOk());
}

TEST_F(HttpAsyncTest, BodyIsCapped) {
    AsyncClient client;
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
        client.fetch(Context::background(), get(server_.url(fmt::format("/bytes/{}", left))),
                     [&, left](Result<Response> result) {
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
    EXPECT_EQ(servers.connectionsAccepted(), kServers);

    auto [doomed, cancel] = withCancel(Context::background());
    for (std::size_t host = 0; host < kServers; ++host) {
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
        for (int i = 0; i < 30; ++i) client.fetch(Context::background(), get(server_.url("/never")), outcomes.add());
        // A request started from a done call while the client closes still gets its own done call.
        client.fetch(Context::background(), get(server_.url("/never")), [&](Result<Response>) {
            client.fetch(Context::background(), get(server_.url("/never")), outcomes.add());
            ++startedFromDone;
        });
        // Let the requests reach the server before the client goes.
        for (int i = 0; i < 200 && server_.connectionsAccepted() < 31; ++i) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(outcomes.waitAll(0ms));
    EXPECT_EQ(startedFromDone.load(), 1);
    for (const auto& result : outcomes.results()) {
        EXPECT_THAT(result, ErrorIs(ErrorCode::Cancelled));
        EXPECT_THAT(result, ErrorMessage("Get " + quote(server_.url("/never")) + ": the HTTP client was closed"));
    }
    EXPECT_EQ(outcomes.repeated(), 0);
}

// What a result says, with the elapsed milliseconds in time-out messages blotted out.
std::string describe(const Result<Response>& result) {
    if (result) return fmt::format("{} {}", result->head.statusText(), result->body);
    const Error& err = result.error();
    const char* kind = is(err, ErrorCode::Cancelled)          ? "cancelled"
                       : is(err, ErrorCode::DeadlineExceeded) ? "deadline"
                                                              : "failed";
    return fmt::format("{}: {}", kind,
                       std::regex_replace(err.message(), std::regex(R"(after \d+ milli)"), "after N milli"));
}

// A request body that declares 10 bytes and delivers 1.
StreamedBody shortBody() {
    auto calls = std::make_shared<int>(0);
    return StreamedBody{.length = 10, .read = [calls](std::span<char> buffer) -> Result<std::size_t> {
                            if ((*calls)++ > 0) return 0;
                            buffer[0] = 'x';
                            return 1;
                        }};
}

// Both clients share their HTTP code; this checks that the asynchronous one does not drive it differently.
class HttpAsyncAgreesTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<TestHttpServer>([this](httplib::Server& s) {
            s.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
                const int left = std::stoi(req.matches[1]);
                if (left == 0)
                    res.set_content("landed", "text/plain");
                else
                    res.set_redirect(fmt::format("/redirect/{}", left - 1), 302);
            });
            const auto answerMethod = [](const httplib::Request& req, httplib::Response& res) {
                res.set_content(req.method + " " + req.body + " " + req.get_header_value("Authorization") + " " +
                                    req.get_header_value("Content-Length"),
                                "text/plain");
            };
            s.Get("/method", answerMethod);
            s.Post("/method", answerMethod);
            s.Post(R"(/redirect-with/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
                res.set_redirect("/method", std::stoi(req.matches[1]));
            });
            // The port comes from the request, not from server_: the handler runs on a server thread, and server_
            // is set on the test's thread after the server started.
            s.Get("/away", [](const httplib::Request& req, httplib::Response& res) {
                res.set_redirect(fmt::format("http://localhost:{}/method", req.local_port), 302);
            });
            s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
                release_.waitFor(5s);
                res.set_content("late", "text/plain");
            });
        });
    }
    void TearDown() override {
        release_.open();
        server_.reset();
    }

    ScopedEnv env_{ScopedEnv::withoutHttpSettings()};
    testing::Gate release_;
    std::unique_ptr<TestHttpServer> server_;
};

TEST_F(HttpAsyncAgreesTest, SameAnswersAndErrorsAsTheBlockingClient) {
    const std::string refused = fmt::format("http://127.0.0.1:{}/x", closedPort());
    const auto withAuth = [](Request r) {
        r.headers = {{"Authorization", "secret"}};
        return r;
    };
    struct Case {
        const char* name;
        std::function<Request()> make;  // fresh for each client: a streamed body is read once
        std::chrono::milliseconds contextTimeout{0};
    };
    const std::vector<Case> cases{
        {"redirects", [&] { return get(server_->url("/redirect/3")); }},
        {"too_many_redirects", [&] { return get(server_->url("/redirect/11")); }},
        {"post_307_keeps_body",
         [&] {
             return withAuth(Request{.method = "POST", .url = server_->url("/redirect-with/307"), .body = "payload"});
         }},
        {"post_303_becomes_get",
         [&] {
             return withAuth(Request{.method = "POST", .url = server_->url("/redirect-with/303"), .body = "payload"});
         }},
        {"other_host_drops_credentials", [&] { return withAuth(get(server_->url("/away"))); }},
        {"header_injection",
         [&] {
             return Request{.url = server_->url("/method"), .headers = {{"X-A", "a\r\nX-B: b"}}};
         }},
        {"streamed_body_too_short",
         [&] { return Request{.method = "POST", .url = server_->url("/method"), .streamedBody = shortBody()}; }},
        {"both_bodies",
         [&] {
             return Request{.method = "POST", .url = server_->url("/method"), .body = "a", .streamedBody = shortBody()};
         }},
        {"refused", [&] { return Request{.method = "POST", .url = refused, .body = "{}"}; }},
        {"bad_url", [] { return get("http://[::1/"); }},
        {"context_deadline", [&] { return get(server_->url("/slow")); }, 200ms},
    };
    Client blocking(ClientOptions{.timeout = 10s});
    AsyncClient async(ClientOptions{.timeout = 10s});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto context = [&] {
            return c.contextTimeout.count() > 0 ? withTimeout(Context::background(), c.contextTimeout)
                                                : withCancel(Context::background());
        };
        const std::string expected = describe(blocking.fetch(context().first, c.make()));
        EXPECT_EQ(describe(fetchOne(async, context().first, c.make())), expected);
    }
}

TEST_F(HttpAsyncAgreesTest, ClientTimeLimitGivesTheSameError) {
    // The limit counts from the request's submission; it must outlast the loop's start and name resolution even
    // under ThreadSanitizer on a loaded machine (200 ms did not), so that both clients meet it waiting for the body.
    Client blocking(ClientOptions{.timeout = 1s});
    AsyncClient async(ClientOptions{.timeout = 1s});
    const std::string expected = describe(blocking.fetch(Context::background(), get(server_->url("/slow"))));
    EXPECT_THAT(expected, HasSubstr("Operation timed out after N milliseconds"));
    EXPECT_EQ(describe(fetchOne(async, Context::background(), get(server_->url("/slow")))), expected);
}

}  // namespace
}  // namespace kolvia::http
