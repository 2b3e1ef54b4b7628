/*
 * Runs the same requests through the blocking Client and the AsyncClient against a local test
 * server and expects the same answer or error text from both. The fixture's routes cover redirect
 * chains, redirects that keep or drop a POST body, a redirect to another host name, an echo of
 * what the server received and a slow answer held by a gate. Results are compared through
 * describe, which masks elapsed milliseconds so that time-out messages compare equal.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "core/http/async_client.h"
#include "core/http/client.h"
#include "tests/core/async_outcomes.h"
#include "tests/core/http_test_server.h"
#include "tests/support/http_server.h"
#include "tests/support/scoped_env.h"

namespace kolvia::http {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TestHttpServer;
using testing::closedPort;
using testing::describe;
using testing::fetchOne;
using testing::get;
using ::testing::HasSubstr;
using testing::shortBody;

// Both clients share their HTTP code; this checks that the asynchronous one does not drive it differently.
class HttpAsyncAgreesTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<TestHttpServer>([this](httplib::Server& s) {
            s.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
                // Each hop counts down the number in the path, so /redirect/3 lands after three
                // redirects and /redirect/11 would need eleven.
                const int left = std::stoi(req.matches[1]);
                if (left == 0)
                    res.set_content("landed", "text/plain");
                else
                    res.set_redirect(fmt::format("/redirect/{}", left - 1), 302);
            });
            const auto answerMethod = [](const httplib::Request& req, httplib::Response& res) {
                // Echoes method, body, Authorization and Content-Length, so a case shows what
                // reached the final hop after a redirect.
                res.set_content(req.method + " " + req.body + " " + req.get_header_value("Authorization") + " " +
                                    req.get_header_value("Content-Length"),
                                "text/plain");
            };
            s.Get("/method", answerMethod);
            s.Post("/method", answerMethod);
            s.Post(R"(/redirect-with/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
                // The path's number is the redirect status, e.g. 307 or 303.
                res.set_redirect("/method", std::stoi(req.matches[1]));
            });
            // The port comes from the request, not from server_: the handler runs on a server thread, and server_
            // is set on the test's thread after the server started.
            s.Get("/away", [](const httplib::Request& req, httplib::Response& res) {
                res.set_redirect(fmt::format("http://localhost:{}/method", req.local_port), 302);
            });
            s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
                // Holds the answer until TearDown opens the gate or 5 s pass.
                release_.waitFor(5s);
                res.set_content("late", "text/plain");
            });
        });
    }
    void TearDown() override {
        // Opening the gate first lets a waiting /slow handler return at once rather than holding
        // the server's shutdown for up to 5 s.
        release_.open();
        server_.reset();
    }

    ScopedEnv env_{ScopedEnv::withoutHttpSettings()};
    testing::Gate release_;
    std::unique_ptr<TestHttpServer> server_;
};

TEST_F(HttpAsyncAgreesTest, SameAnswersAndErrorsAsTheBlockingClient) {
    const std::string refused = fmt::format("http://127.0.0.1:{}/x", closedPort());
    // Adds a credential header so redirect cases show whether it is passed on.
    const auto withAuth = [](Request r) {
        r.headers = {{"Authorization", "secret"}};
        return r;
    };
    struct Case {
        const char* name;
        std::function<Request()> make;  // fresh for each client: a streamed body is read once
        std::chrono::milliseconds contextTimeout{0};
    };
    // The cases cover successes and failures alike; the last gives the context 200 ms while /slow
    // holds its answer, so both clients end on the context's deadline.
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
        // Each client gets a fresh context, so the time the blocking fetch spends does not use up
        // the async fetch's 200 ms.
        const auto context = [&] {
            return c.contextTimeout.count() > 0 ? withTimeout(Context::background(), c.contextTimeout)
                                                : withCancel(Context::background());
        };
        // The blocking client's text is the reference the async client must match exactly.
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
    // Confirms describe masked the milliseconds, which makes the two time-out messages comparable.
    EXPECT_THAT(expected, HasSubstr("Operation timed out after N milliseconds"));
    EXPECT_EQ(describe(fetchOne(async, Context::background(), get(server_->url("/slow")))), expected);
}

}  // namespace
}  // namespace kolvia::http
