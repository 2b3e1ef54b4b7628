/*
 * Tests the blocking HTTP client against a local server whose routes the fixture defines. Each
 * test builds a Client and either calls fetch, which collects a whole Response, or calls send,
 * which streams the head and then the body pieces into a handler. It then checks the status,
 * headers, body or error. Every test gets a fresh TestHttpServer, and the fixture holds one Gate,
 * release_, that the slow and stalling routes wait on. The tests cover time limits, context
 * deadlines, cancellation, body caps, redirects, header checks and connection reuse.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <set>
#include <thread>

#include "core/http/client.h"
#include "core/quote.h"
#include "tests/core/http_test_server.h"
#include "tests/support/http_server.h"
#include "tests/support/result_matchers.h"
#include "tests/support/scoped_env.h"

namespace kolvia::http {
namespace {

using namespace std::chrono_literals;
using test::ErrorIs;
using test::ErrorMessage;
using test::IsOk;
using test::ScopedEnv;
using test::TestHttpServer;
using ::testing::AllOf;
using testing::closedPort;
using ::testing::ElementsAre;
using testing::Gate;
using testing::get;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Recorded;
using ::testing::StartsWith;

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The route set is bound to this fixture so that handlers can reach release_. The server
        // lives only for one test.
        server_ = std::make_unique<TestHttpServer>([this](httplib::Server& s) { routes(s); });
    }
    void TearDown() override {
        // Opening the gate first lets handlers still waiting in /slow or /stall return at once,
        // instead of after their 5 s wait, while the server is torn down.
        release_.open();
        server_.reset();
    }

    std::string url(std::string_view path) const { return server_->url(path); }

    void routes(httplib::Server& s) {
        s.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Answer", "42");
            res.set_content("hello " + req.get_header_value("X-Token"), "text/plain");
        });
        // The status comes from the path: /status/404 answers 404 with the body "status 404".
        s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            res.set_content("status " + std::string(req.matches[1]), "text/plain");
        });
        // Echoes the client's source port, so tests can tell whether two requests travelled over
        // the same connection.
        s.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::to_string(req.remote_port), "text/plain");
        });
        // Holds the answer until the gate opens or 5 s pass, far beyond the 200 ms limit, 150 ms
        // deadline and 50 ms cancel used against it.
        s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            release_.waitFor(5s);
            res.set_content("late", "text/plain");
        });
        // Sends its first chunk at once, then nothing until the test ends.
        s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [this](std::size_t offset, httplib::DataSink& sink) {
                // The first call has offset 0 and writes "first". The next call, at offset 5,
                // waits on the gate.
                if (offset == 0) return sink.write("first", 5);
                release_.waitFor(5s);
                sink.done();
                return true;
            });
        });
        s.Get("/chunks", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
                // Each chunk "chunk-N;" is 8 bytes for N below 10, so offset / 8 counts the chunks
                // sent. At offset 40, index 5 ends the body after five chunks.
                const std::size_t index = offset / 8;
                if (index == 5) {
                    sink.done();
                    return true;
                }
                // The pause makes the chunks arrive apart, which lets the streaming test expect at
                // least two body calls.
                std::this_thread::sleep_for(5ms);
                const std::string chunk = fmt::format("chunk-{};", index);
                return sink.write(chunk.data(), chunk.size());
            });
        });
        s.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::string(std::stoul(req.matches[1]), 'b'), "application/octet-stream");
        });
        s.Get(R"(/chunked-bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            const std::size_t total = std::stoul(req.matches[1]);
            res.set_chunked_content_provider(
                "application/octet-stream", [total](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= total) {
                        sink.done();
                        return true;
                    }
                    // Sends at most 1000 bytes per call. For /chunked-bytes/5001 that is five
                    // pieces of 1000, then one byte, then done at offset 5001.
                    const std::string piece(std::min<std::size_t>(1000, total - offset), 'c');
                    return sink.write(piece.data(), piece.size());
                });
        });
        s.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            // /redirect/N sends a 302 to /redirect/N-1 until N is 0, which answers "landed". So
            // /redirect/10 takes exactly ten redirects.
            const int left = std::stoi(req.matches[1]);
            res.set_content("not followed", "text/plain");
            if (left == 0)
                res.set_content("landed", "text/plain");
            else
                res.set_redirect(fmt::format("/redirect/{}", left - 1), 302);
        });
        // Echoes method, body and Authorization, separated by spaces, so a test can see which of
        // them survived a redirect. A GET with neither body nor credentials gives "GET  ".
        const auto answerMethod = [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.method + " " + req.body + " " + req.get_header_value("Authorization"), "text/plain");
        };
        s.Get("/method", answerMethod);
        s.Post("/method", answerMethod);
        // Redirects to /method with the status taken from the path, so one route tests every
        // redirect code.
        s.Post(R"(/redirect-with/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.set_redirect("/method", std::stoi(req.matches[1]));
        });
        // The port comes from the request, not from server_: the handler runs on a server thread, and server_ is
        // set on the test's thread after the server started.
        s.Get("/away", [](const httplib::Request& req, httplib::Response& res) {
            res.set_redirect(fmt::format("http://localhost:{}/method", req.local_port), 302);
        });
    }

    // Declared first, so it is set before the server starts and restored only after every other
    // member is gone.
    ScopedEnv env_{ScopedEnv::withoutHttpSettings()};
    Gate release_;
    std::unique_ptr<TestHttpServer> server_;
};

TEST_F(HttpClientTest, ReturnsStatusHeadersAndBody) {
    // A header lookup ignores case ("x-answer" finds X-Answer), and a missing header reads as
    // empty. A length of 9 is "hello abc".
    Client client;
    Request request = get(url("/hello"));
    request.headers = {{"X-Token", "abc"}};
    auto response = client.fetch(Context::background(), request);
    ASSERT_THAT(response, IsOk());
    EXPECT_EQ(response->head.status, 200);
    EXPECT_EQ(response->head.header("x-answer"), "42");
    EXPECT_EQ(response->head.header("Content-Type"), "text/plain");
    EXPECT_EQ(response->head.header("X-Missing"), "");
    EXPECT_EQ(response->head.contentLength, 9);
    EXPECT_EQ(response->body, "hello abc");
}

TEST_F(HttpClientTest, StatusOtherThan200IsAnAnswerNotAFailure) {
    Client client;
    // Non-2xx statuses come back as Ok results carrying the status and body, not as errors.
    for (const int status : {201, 404, 500}) {
        auto response = client.fetch(Context::background(), get(url(fmt::format("/status/{}", status))));
        ASSERT_THAT(response, IsOk());
        EXPECT_EQ(response->head.status, status);
        EXPECT_EQ(response->body, fmt::format("status {}", status));
    }
}

TEST_F(HttpClientTest, HeadRequestGetsTheDeclaredLengthAndNoBody) {
    Client client;
    Recorded recorded;
    // The result of send is the head alone. The handler must see the head once and no body chunks.
    auto head = client.send(Context::background(), Request{.method = "HEAD", .url = url("/hello")}, recorded.handler());
    ASSERT_THAT(head, IsOk());
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->contentLength, 6);  // what a GET would get: "hello "
    EXPECT_EQ(recorded.heads, 1);
    EXPECT_THAT(recorded.chunks, ElementsAre());
}

TEST_F(HttpClientTest, TransportFailureNamesMethodUrlAndReason) {
    Client client;
    // closedPort gives a port nothing listens on, so the connect fails fast. The message must name
    // the method in the form "Post", the quoted URL and the port, and must not read as a deadline.
    const int port = closedPort();
    const std::string target = fmt::format("http://127.0.0.1:{}/x", port);
    auto response = client.fetch(Context::background(), Request{.method = "POST", .url = target, .body = "{}"});
    // The reason after the port is the system's own text ("Connection refused" on Linux).
    EXPECT_THAT(
        response,
        ErrorMessage(StartsWith(fmt::format("Post {}: Failed to connect to 127.0.0.1 port {}", quote(target), port))));
    EXPECT_THAT(response, Not(ErrorIs(ErrorCode::DeadlineExceeded)));
}

TEST_F(HttpClientTest, OverallTimeLimitGivesDeadlineExceeded) {
    // With a 200 ms limit against a 5 s handler, a duration between 190 ms and 1500 ms shows that
    // the limit ended the call.
    Client client(ClientOptions{.timeout = 200ms});
    const auto start = Clock::now();
    auto response = client.fetch(Context::background(), get(url("/slow")));
    const auto took = Clock::now() - start;
    EXPECT_THAT(response, ErrorIs(ErrorCode::DeadlineExceeded));
    EXPECT_THAT(response, ErrorMessage(StartsWith("Get " + quote(url("/slow")) + ": ")));
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 1500ms);
}

TEST_F(HttpClientTest, TimeLimitCoversTheWholeBody) {
    // Long enough for the first chunk to arrive under ThreadSanitizer on a loaded machine (300 ms was not); the
    // stall outlasts any limit.
    Client client(ClientOptions{.timeout = 2s});
    Recorded recorded;
    // The first chunk reaches the handler before the deadline. The stalled rest then ends the call
    // with DeadlineExceeded.
    auto head = client.send(Context::background(), get(url("/stall")), recorded.handler());
    EXPECT_THAT(head, ErrorIs(ErrorCode::DeadlineExceeded));
    EXPECT_EQ(recorded.body(), "first");
}

TEST_F(HttpClientTest, ContextDeadlineEndsTheRequestWithTheContextsError) {
    Client client;
    // The context's own deadline ends the call, and the message says "context deadline exceeded"
    // instead of naming a client time limit.
    auto [ctx, cancel] = withTimeout(Context::background(), 150ms);
    auto response = client.fetch(ctx, get(url("/slow")));
    EXPECT_THAT(response, ErrorIs(ErrorCode::DeadlineExceeded));
    EXPECT_THAT(response, ErrorMessage("Get " + quote(url("/slow")) + ": context deadline exceeded"));
}

TEST_F(HttpClientTest, CancellationMidTransferEndsAtOnce) {
    Client client;
    auto [ctx, cancel] = withCancel(Context::background());
    std::atomic<Clock::rep> cancelledAt{0};
    // Declared before the handler and joined when the test ends. Only the first body call starts
    // it, because it is joinable afterwards.
    std::jthread canceller;
    ResponseHandler handler{
        .head = [](const ResponseHead&) -> Status { return {}; },
        .body = [&](std::string_view) -> Status {
            if (!canceller.joinable()) {
                canceller = std::jthread([&, cancel = cancel] {
                    std::this_thread::sleep_for(50ms);
                    // The time is recorded just before cancel(), so the lag measures from the
                    // cancel to the return of send.
                    cancelledAt = Clock::now().time_since_epoch().count();
                    cancel();
                });
            }
            return {};
        },
    };
    auto head = client.send(ctx, get(url("/stall")), handler);
    const auto returnedAt = Clock::now();
    // Proves the canceller ran, which also means the first chunk arrived before the stall.
    ASSERT_NE(cancelledAt.load(), 0);
    const auto lag = returnedAt - Clock::time_point(Clock::duration(cancelledAt.load()));
    std::cout << "[ figure  ] send() returned " << std::chrono::duration_cast<std::chrono::microseconds>(lag).count()
              << " us after cancel()\n";
    EXPECT_LT(lag, 100ms);
    EXPECT_THAT(head, ErrorIs(ErrorCode::Cancelled));
    EXPECT_THAT(head, ErrorMessage("Get " + quote(url("/stall")) + ": context canceled"));
}

TEST_F(HttpClientTest, CancellationWhileWaitingForTheAnswer) {
    Client client;
    auto [ctx, cancel] = withCancel(Context::background());
    // Cancels 50 ms in, while /slow has not yet answered. A return within 1 s shows the wait was
    // cut short.
    std::jthread canceller([cancel = cancel] {
        std::this_thread::sleep_for(50ms);
        cancel();
    });
    const auto start = Clock::now();
    auto response = client.fetch(ctx, get(url("/slow")));
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_THAT(response, ErrorIs(ErrorCode::Cancelled));
}

TEST_F(HttpClientTest, AlreadyCancelledContextSendsNothing) {
    Client client;
    auto [ctx, cancel] = withCancel(Context::background());
    // Cancelled before send, so the handler must never see a head.
    cancel();
    Recorded recorded;
    auto head = client.send(ctx, get(url("/hello")), recorded.handler());
    EXPECT_THAT(head, ErrorIs(ErrorCode::Cancelled));
    EXPECT_EQ(recorded.heads, 0);
}

TEST_F(HttpClientTest, StreamsTheHeadOnceThenEveryChunk) {
    Client client;
    Recorded recorded;
    auto head = client.send(Context::background(), get(url("/chunks")), recorded.handler());
    ASSERT_THAT(head, IsOk());
    EXPECT_EQ(recorded.heads, 1);
    EXPECT_FALSE(recorded.bodyBeforeHead);
    EXPECT_EQ(recorded.head.status, 200);
    // A chunked answer has no declared length. Its pieces arrive in order, and the head comes
    // before any of them.
    EXPECT_EQ(recorded.head.contentLength, std::nullopt);
    EXPECT_EQ(recorded.head.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(recorded.body(), "chunk-0;chunk-1;chunk-2;chunk-3;chunk-4;");
    EXPECT_GE(recorded.chunks.size(), 2u);
}

TEST_F(HttpClientTest, HandlerErrorAbortsAndIsReturnedUnchanged) {
    Client client;
    // A wrapped error with a number, used to check that the client passes the handler's error back
    // as is, with its message chain and number intact.
    const Error stop = Error("disk full", ErrorCode::RpcError, 28).wrap("writing the cache");

    int bodyCalls = 0;
    ResponseHandler failingBody{
        .head = [](const ResponseHead&) -> Status { return {}; },
        .body = [&](std::string_view) -> Status {
            ++bodyCalls;
            return fail(stop);
        },
    };
    auto head = client.send(Context::background(), get(url("/chunks")), failingBody);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().message(), "writing the cache: disk full");
    EXPECT_EQ(find(head.error(), ErrorCode::RpcError)->number(), 28);
    // One body call shows the transfer stopped at the first failing chunk.
    EXPECT_EQ(bodyCalls, 1);

    bodyCalls = 0;
    ResponseHandler failingHead{
        .head = [&](const ResponseHead&) -> Status { return fail(stop); },
        .body = [&](std::string_view) -> Status {
            ++bodyCalls;
            return {};
        },
    };
    head = client.send(Context::background(), get(url("/hello")), failingHead);
    EXPECT_THAT(head, ErrorMessage("writing the cache: disk full"));
    // A failing head handler means the body handler is never called.
    EXPECT_EQ(bodyCalls, 0);
}

TEST_F(HttpClientTest, FetchCapsTheBody) {
    Client client;
    struct Case {
        std::string path;
        std::size_t cap;
        bool fits;
    };
    // The cap is inclusive: a body of exactly cap bytes fits and one byte more fails. Each case is
    // checked with a declared length and with a chunked body.
    for (const Case& c : {Case{"/bytes/1000", 1000, true}, Case{"/bytes/1001", 1000, false},
                          Case{"/chunked-bytes/5000", 5000, true}, Case{"/chunked-bytes/5001", 5000, false}}) {
        SCOPED_TRACE(c.path);
        auto response = client.fetch(Context::background(), get(url(c.path)), c.cap);
        if (c.fits) {
            ASSERT_THAT(response, IsOk());
            EXPECT_EQ(response->body.size(), c.cap);
        } else {
            EXPECT_THAT(response, ErrorMessage("Get " + quote(url(c.path)) + ": response body larger than " +
                                               std::to_string(c.cap) + " bytes"));
        }
    }
}

TEST_F(HttpClientTest, FollowsUpToTenRedirects) {
    Client client;
    Recorded recorded;
    auto head = client.send(Context::background(), get(url("/redirect/10")), recorded.handler());
    ASSERT_THAT(head, IsOk());
    EXPECT_EQ(head->status, 200);
    // The handler sees only the final head, not the heads of the ten redirects.
    EXPECT_EQ(recorded.heads, 1);
    EXPECT_EQ(recorded.body(), "landed");

    auto tooMany = client.fetch(Context::background(), get(url("/redirect/11")));
    // From /redirect/11, ten redirects reach /redirect/1, whose answer points to /redirect/0. That
    // eleventh target is the one named in the error.
    EXPECT_THAT(tooMany, ErrorMessage("Get " + quote(url("/redirect/0")) + ": stopped after 10 redirects"));
}

TEST_F(HttpClientTest, RedirectKeepsOrDropsMethodAndBodyByStatus) {
    Client client;
    struct Case {
        int status;
        std::string answer;
    };
    // 301, 302 and 303 turn the POST into a GET with no body; 307 and 308 keep the method and
    // body. Authorization survives every redirect to the same host.
    for (const Case& c : {Case{301, "GET  secret"}, Case{302, "GET  secret"}, Case{303, "GET  secret"},
                          Case{307, "POST payload secret"}, Case{308, "POST payload secret"}}) {
        SCOPED_TRACE(c.status);
        Request request{.method = "POST", .url = url(fmt::format("/redirect-with/{}", c.status)), .body = "payload"};
        request.headers = {{"Authorization", "secret"}};
        auto response = client.fetch(Context::background(), request);
        ASSERT_THAT(response, IsOk());
        EXPECT_EQ(response->body, c.answer);
    }
}

TEST_F(HttpClientTest, RedirectToAnotherHostDropsCredentials) {
    Client client;
    Request request = get(url("/away"));
    request.headers = {{"Authorization", "secret"}};
    auto response = client.fetch(Context::background(), request);
    ASSERT_THAT(response, IsOk());
    // The redirect names the host as localhost. The empty field at the end of the body shows that
    // Authorization was not sent there.
    EXPECT_EQ(response->body, "GET  ");
}

TEST_F(HttpClientTest, RejectsHeadersThatWouldSplitTheRequest) {
    Client client;
    Request request = get(url("/hello"));
    // A CR LF in a value would start a new header line. The client must refuse the request instead
    // of sending it.
    request.headers = {{"X-Token", "a\r\nX-Injected: 1"}};
    EXPECT_THAT(client.fetch(Context::background(), request),
                ErrorMessage(HasSubstr("invalid header field value for \"X-Token\"")));
}

TEST_F(HttpClientTest, SequentialRequestsReuseOneConnection) {
    Client client;
    std::set<std::string> ports;
    // Twenty sequential fetches that all report one client port show that one connection was
    // reused.
    for (int i = 0; i < 20; ++i) {
        auto response = client.fetch(Context::background(), get(url("/port")));
        ASSERT_THAT(response, IsOk());
        ports.insert(response->body);
    }
    EXPECT_EQ(ports.size(), 1u);
}

TEST_F(HttpClientTest, ConcurrentRequestsShareAPoolOfConnections) {
    constexpr int kThreads = 8;
    constexpr int kRequestsEach = 25;
    Client client;
    std::mutex mu;
    std::set<std::string> ports;
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kRequestsEach; ++i) {
                    auto response = client.fetch(Context::background(), get(url("/port")));
                    // Failures are counted inside the threads and checked once all have joined.
                    if (!response || response->head.status != 200) {
                        ++failures;
                        continue;
                    }
                    std::lock_guard lock(mu);
                    ports.insert(response->body);
                }
            });
        }
    }
    EXPECT_EQ(failures.load(), 0);
    std::cout << "[ figure  ] " << kThreads * kRequestsEach << " requests from " << kThreads << " threads used "
              << ports.size() << " connections\n";
    // Without sharing, every request would open a connection of its own.
    EXPECT_LE(ports.size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace kolvia::http
