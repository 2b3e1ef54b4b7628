// Answers whose body is read only up to its first JSON value: both clients end the exchange as soon as the value
// has come whole, also when the server keeps the body open after it, and hand over nothing beyond it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/http/async_client.h"
#include "core/http/client.h"
#include "tests/core/http_test_server.h"
#include "tests/support/http_server.h"
#include "tests/support/regex_matcher.h"
#include "tests/support/result_matchers.h"
#include "tests/support/scoped_env.h"

namespace kolvia::http {
namespace {

using namespace std::chrono_literals;
using test::IsOk;
using test::ScopedEnv;
using test::TestHttpServer;
using testing::Gate;
using testing::get;

// Far beyond what a loopback answer takes, and far below the client's time limit, which an answer whose body
// never ends would otherwise run into.
constexpr auto kPrompt = 2500ms;
constexpr ClientOptions kOptions{.timeout = 6s};
constexpr std::size_t kMaxBody = 1 << 20;

const std::string value = R"({"jsonrpc":"2.0","id":"7","result":{"mac":"02:4b:56:00:00:07"}})";

class FirstValueTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<TestHttpServer>([this](httplib::Server& s) { routes(s); });
    }
    void TearDown() override {
        release_.open();
        server_.reset();
    }

    Request firstValueOf(std::string_view path) const {
        return Request{.method = "GET", .url = server_->url(path), .bodyEnd = BodyEnd::FirstJsonValue};
    }

    // Sends the pieces one after another, pause apart, and then keeps the body open until the test ends.
    void holdOpenAfter(httplib::Response& res, std::vector<std::string> pieces, std::chrono::milliseconds pause,
                       std::optional<std::size_t> declaredLength) {
        auto provide = [this, pieces, pause](std::size_t offset, httplib::DataSink& sink) {
            std::size_t at = 0;
            for (const std::string& piece : pieces) {
                if (offset == at) {
                    if (at > 0) std::this_thread::sleep_for(pause);
                    return sink.write(piece.data(), piece.size());
                }
                at += piece.size();
            }
            release_.waitFor(10s);
            return false;  // drops the connection without ending the body
        };
        if (declaredLength) {
            res.set_content_provider(
                *declaredLength, "application/json",
                [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) { return provide(offset, sink); });
        } else {
            res.set_chunked_content_provider("application/json", provide);
        }
    }

    void routes(httplib::Server& s) {
        s.Get("/chunked-held", [this](const httplib::Request&, httplib::Response& res) {
            holdOpenAfter(res, {value}, 0ms, std::nullopt);
        });
        // Declares more than the client keeps of a body: only the value counts.
        s.Get("/length-held", [this](const httplib::Request&, httplib::Response& res) {
            holdOpenAfter(res, {value}, 0ms, kMaxBody * 2);
        });
        // The value's end comes in a later piece, after bytes that look like its end but are inside a string.
        s.Get("/pieces-held", [this](const httplib::Request&, httplib::Response& res) {
            holdOpenAfter(res, {R"(  [{"a":"]}\"")", "}", R"(, 2] {"next":)"}, 100ms, std::nullopt);
        });
        s.Get("/html-held", [this](const httplib::Request&, httplib::Response& res) {
            holdOpenAfter(res, {"<html><body>busy</body></html>"}, 0ms, std::nullopt);
        });
        s.Get("/trailing", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(value + "\ngarbage that is no JSON", "application/json");
        });
        // The connection's client port, as a JSON value whose body ends with it.
        s.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(fmt::format(R"({{"port":{}}})", req.remote_port), "application/json");
        });
    }

    ScopedEnv env_{ScopedEnv::withoutHttpSettings()};
    Gate release_;
    std::unique_ptr<TestHttpServer> server_;
};

// Both clients, driven the same way.
struct Fetcher {
    std::string name;
    std::function<Result<Response>(const Request&)> fetch;
};

std::vector<Fetcher> fetchers(const Client& blocking, AsyncClient& async) {
    return {
        {"blocking", [&](const Request& r) { return blocking.fetch(Context::background(), r, kMaxBody); }},
        {"async",
         [&](const Request& r) {
             std::promise<Result<Response>> done;
             auto outcome = done.get_future();
             async.fetch(
                 Context::background(), r, [&](Result<Response> got) { done.set_value(std::move(got)); }, kMaxBody);
             return outcome.get();
         }},
    };
}

TEST_F(FirstValueTest, EndsWithTheValueWhileTheServerKeepsTheBodyOpen) {
    struct Case {
        std::string path;
        std::string body;  // what the caller gets
    };
    const Case cases[] = {
        {"/chunked-held", value},
        {"/length-held", value},
        {"/pieces-held", R"(  [{"a":"]}\""}, 2])"},
        // Not JSON: what came up to the first wrong byte is enough for the reader to say why.
        {"/html-held", "<"},
        {"/trailing", value},
    };
    const Client blocking(kOptions);
    AsyncClient async(kOptions);
    for (const Fetcher& client : fetchers(blocking, async)) {
        for (const Case& c : cases) {
            SCOPED_TRACE(client.name + " " + c.path);
            const auto start = Clock::now();
            const auto got = client.fetch(firstValueOf(c.path));
            EXPECT_LT(Clock::now() - start, kPrompt);
            ASSERT_THAT(got, IsOk());
            EXPECT_EQ(got->head.status, 200);
            EXPECT_EQ(got->body, c.body);

            // The connection left with unread bytes in it is not used again: the next answer is whole.
            const auto next = client.fetch(firstValueOf("/port"));
            ASSERT_THAT(next, IsOk());
            EXPECT_THAT(next->body, test::MatchesRegex(R"(\{"port":[0-9]+\})"));
        }
    }
}

TEST_F(FirstValueTest, AConnectionWhoseBodyEndedWithTheValueIsReused) {
    const Client blocking(kOptions);
    AsyncClient async(kOptions);
    for (const Fetcher& client : fetchers(blocking, async)) {
        SCOPED_TRACE(client.name);
        const auto first = client.fetch(firstValueOf("/port"));
        const auto second = client.fetch(firstValueOf("/port"));
        ASSERT_THAT(first, IsOk());
        ASSERT_THAT(second, IsOk());
        EXPECT_EQ(first->body, second->body);
    }
}

TEST_F(FirstValueTest, WithoutItTheWholeBodyIsAwaited) {
    const Client blocking(ClientOptions{.timeout = 500ms});
    const auto got = blocking.fetch(Context::background(), get(server_->url("/chunked-held")));
    EXPECT_THAT(got, test::ErrorIs(ErrorCode::DeadlineExceeded));
}

}  // namespace
}  // namespace kolvia::http
