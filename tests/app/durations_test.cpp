// The --wait durations: what a person types, and how a wait's limit is shown.
#include <gtest/gtest.h>

#include "app/verify.h"

namespace kolvia::app {
namespace {

using namespace std::chrono_literals;

// Valid text is one or more number-unit pairs in h, m, s or ms, so 1m30s adds up to 90 s. Zero, a
// bare number, a lone unit, fractions, signs, spaces, capitals, days and 9999999999s all give
// nullopt.
TEST(Durations, ParseTheUnitsAPersonTypes) {
    const std::pair<std::string, std::optional<std::chrono::milliseconds>> cases[] = {
        {"10m", 10min},        {"90s", 90s},         {"500ms", 500ms},       {"1h", 1h},
        {"1m30s", 90s},        {"2h5m", 125min},     {"0s", std::nullopt},   {"", std::nullopt},
        {"10", std::nullopt},  {"m", std::nullopt},  {"1.5m", std::nullopt}, {"-5s", std::nullopt},
        {"5 s", std::nullopt}, {"5S", std::nullopt}, {"5d", std::nullopt},   {"9999999999s", std::nullopt},
    };
    // Streaming the text into the expectation names the case that failed.
    for (const auto& [text, expected] : cases) EXPECT_EQ(parseDuration(text), expected) << text;
}

// The unit shown is the largest one that divides the value exactly: 90 s is not whole minutes and
// 1500 ms is not whole seconds, while zero shows as 0 s.
TEST(Durations, ShowTheLargestExactUnit) {
    EXPECT_EQ(formatDuration(10min), "10 min");
    EXPECT_EQ(formatDuration(90s), "90 s");
    EXPECT_EQ(formatDuration(2h), "2 h");
    EXPECT_EQ(formatDuration(1500ms), "1500 ms");
    EXPECT_EQ(formatDuration(0ms), "0 s");
}

}  // namespace
}  // namespace kolvia::app
