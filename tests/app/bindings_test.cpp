/*
 * Tests dispatch, which finds a call by its qualified name and checks its JSON arguments against
 * App, and the binding table behind it. Each row gives the name, the argument text and the
 * expected outcome. The test turns a success or an error into one string, so each row is a single
 * comparison.
 */
#include "app/bindings.h"

#include <gtest/gtest.h>

namespace kolvia::app {
namespace {

struct CallCase {
    std::string name;
    std::string args;      // JSON
    std::string expected;  // JSON result, or the error message after "error: "
};

class Dispatch : public ::testing::TestWithParam<CallCase> {};

TEST_P(Dispatch, ChecksArgumentsAndPassesResultsAndErrorsOn) {
    const auto app = NewApp();
    const auto& c = GetParam();
    // The args text is parsed here, so every row's args must be well-formed JSON.
    const auto result = dispatch(*app, c.name, json::Json::parse(c.args));
    // A success is dumped as JSON text, so a void result reads null and a string keeps its quotes,
    // as in "1.10.0" with the quotes.
    const std::string got = result ? json::dump(*result) : "error: " + result.error().message();
    EXPECT_EQ(got, c.expected);
}

// The rows cover successes, wrong argument counts, wrong types (reported with the 1-based position
// and the JSON type name), an object instead of a list, and an unknown name; the generator labels
// them call0 to call9.
INSTANTIATE_TEST_SUITE_P(
    Calls, Dispatch,
    ::testing::Values(
        CallCase{"main.App.Version", "[]", R"("1.10.0")"},
        CallCase{"main.App.ValidateCIDR", R"(["10.0.0.0/24"])", "null"},
        CallCase{"main.App.ValidateCIDR", R"(["10.0.0.0"])",
                 "error: invalid CIDR format: '10.0.0.0'. Expected format is 'IP/Mask' (e.g., 192.168.0.0/24)"},
        CallCase{"main.App.CancelScan", "[]", "null"},
        CallCase{"main.App.Version", R"([1])", "error: main.App.Version takes 0 argument(s), got 1"},
        CallCase{"main.App.ValidateCIDR", "[]", "error: main.App.ValidateCIDR takes 1 argument(s), got 0"},
        CallCase{"main.App.ValidateCIDR", "[24]",
                 "error: main.App.ValidateCIDR: argument 1 must be a string, got number"},
        CallCase{"main.App.Update", R"(["1.2.3.4","Lumox",null])",
                 "error: main.App.Update: argument 3 must be a string, got null"},
        CallCase{"main.App.Scan", "{}", "error: main.App.Scan: arguments must be a list"},
        CallCase{"main.App.Missing", "[]", R"(error: unknown operation "main.App.Missing")"}),
    [](const auto& info) { return "call" + std::to_string(info.index); });

// The names are compared in order, so adding, removing or reordering a binding fails this test.
TEST(Bindings, ExactlyTheSevenOperations) {
    std::vector<std::string_view> names;
    for (const auto& binding : bindings()) names.push_back(binding.name);
    EXPECT_EQ(names, (std::vector<std::string_view>{"main.App.Version", "main.App.Subnets", "main.App.ValidateCIDR",
                                                    "main.App.Scan", "main.App.CancelScan", "main.App.LatestReleases",
                                                    "main.App.Update"}));
}

}  // namespace
}  // namespace kolvia::app
