// The path of a page call inside the program, without the window: the call runner on its threads, the binding
// table's checks, and the answer text the bridge script turns into a resolved or rejected promise.
#include "bridge/call_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/app.h"
#include "app/bindings.h"
#include "network/cidr.h"

namespace kolvia::bridge {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) for the answer of one call, as the main loop would receive it.
class Answer {
public:
    CallRunner::Done done() {
        return [promise = promise_](std::string reply) { promise->set_value(std::move(reply)); };
    }
    // The answer as JSON, or a failed expectation after the time limit.
    json::Json get(std::chrono::seconds limit = 10s) {
        if (future_.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "no answer within " << limit.count() << " s";
            return nullptr;
        }
        return json::Json::parse(future_.get());
    }
    bool ready() const { return future_.wait_for(0s) == std::future_status::ready; }

private:
    std::shared_ptr<std::promise<std::string>> promise_ = std::make_shared<std::promise<std::string>>();
    std::shared_future<std::string> future_ = promise_->get_future().share();
};

class AppCallTest : public ::testing::Test {
protected:
    json::Json call(std::string method, json::Json params) {
        Answer answer;
        runner_.start(std::move(method), std::move(params), answer.done());
        return answer.get();
    }

    std::unique_ptr<app::App> app_ = app::NewApp();
    CallRunner runner_{
        [this](std::string_view method, const json::Json& params) { return app::dispatch(*app_, method, params); }};
};

TEST_F(AppCallTest, ResultsArriveAsJson) {
    EXPECT_EQ(call("main.App.Version", json::Json::array()), json::Json::parse(R"({"result":"1.10.0"})"));
    EXPECT_EQ(call("main.App.ValidateCIDR", json::Json::array({"192.168.1.0/24"})),
              json::Json::parse(R"({"result":null})"));
    // A list is always an array, also when the machine has no usable adapter.
    const json::Json subnets = call("main.App.Subnets", json::Json::array());
    ASSERT_TRUE(subnets.contains("result")) << subnets.dump();
    EXPECT_TRUE(subnets["result"].is_array());
}

struct RejectedCall {
    std::string method;
    json::Json params;
    std::string error;  // the whole message the page's Error carries
};

class RejectedCallTest : public AppCallTest, public ::testing::WithParamInterface<RejectedCall> {};

TEST_P(RejectedCallTest, RejectsWithTheExactMessage) {
    const auto& c = GetParam();
    const json::Json answer = call(c.method, c.params);
    EXPECT_FALSE(answer.contains("result")) << answer.dump();
    EXPECT_EQ(answer.value("error", ""), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RejectedCallTest,
    ::testing::Values(
        RejectedCall{"main.App.Version", json::Json::array({"extra"}), "main.App.Version takes 0 argument(s), got 1"},
        RejectedCall{"main.App.ValidateCIDR", json::Json::array(), "main.App.ValidateCIDR takes 1 argument(s), got 0"},
        RejectedCall{"main.App.ValidateCIDR", json::Json::array({24}),
                     "main.App.ValidateCIDR: argument 1 must be a string, got number"},
        RejectedCall{"main.App.Update", json::Json::array({"10.0.0.1", "Lumox", nullptr}),
                     "main.App.Update: argument 3 must be a string, got null"},
        RejectedCall{"main.App.Scan", "10.0.0.0/24", "main.App.Scan: arguments must be a list"},
        RejectedCall{"main.App.Version", nullptr, "main.App.Version: arguments must be a list"},
        RejectedCall{"main.App.Reboot", json::Json::array(), "unknown operation \"main.App.Reboot\""}));

TEST_F(AppCallTest, OperationErrorsReachThePageWordForWord) {
    const auto expected = network::ValidateCIDR("192.168.1.300/24");
    ASSERT_FALSE(expected);
    const json::Json answer = call("main.App.ValidateCIDR", json::Json::array({"192.168.1.300/24"}));
    EXPECT_EQ(answer.value("error", ""), expected.error().message());
}

TEST(CallRunnerTest, ALongCallDoesNotHoldUpAnother) {
    // "slow" stands for a scan: it ends only once "fast" (its cancellation) has been answered, which can only
    // happen when the two run at once.
    std::promise<void> fastAnswered;
    std::shared_future<void> fastDone = fastAnswered.get_future().share();
    CallRunner runner([fastDone](std::string_view method, const json::Json&) -> Result<json::OrderedJson> {
        if (method == "slow" && fastDone.wait_for(10s) != std::future_status::ready) return fail("fast never ran");
        return json::OrderedJson(std::string(method));
    });

    Answer slow;
    runner.start("slow", json::Json::array(), slow.done());
    Answer fast;
    runner.start("fast", json::Json::array(), [&fastAnswered, inner = fast.done()](std::string reply) {
        inner(std::move(reply));
        fastAnswered.set_value();
    });

    EXPECT_EQ(fast.get(), json::Json::parse(R"({"result":"fast"})"));
    EXPECT_EQ(slow.get(), json::Json::parse(R"({"result":"slow"})"));
}

TEST(CallRunnerTest, CountsCallsUntilAnswered) {
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    CallRunner runner([go](std::string_view, const json::Json&) -> Result<json::OrderedJson> {
        go.wait();
        return json::OrderedJson(nullptr);
    });
    Answer first;
    Answer second;
    runner.start("a", json::Json::array(), first.done());
    runner.start("b", json::Json::array(), second.done());
    EXPECT_EQ(runner.inFlight(), 2U);
    release.set_value();
    first.get();
    second.get();
    for (int i = 0; i < 1000 && runner.inFlight() > 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(runner.inFlight(), 0U);
}

TEST(CallRunnerTest, AThrowingOperationStillAnswers) {
    CallRunner runner(
        [](std::string_view, const json::Json&) -> Result<json::OrderedJson> { throw std::runtime_error("boom"); });
    Answer answer;
    runner.start("main.App.Scan", json::Json::array(), answer.done());
    EXPECT_EQ(answer.get(), json::Json::parse(R"({"error":"main.App.Scan: internal error: boom"})"));
}

}  // namespace
}  // namespace kolvia::bridge
