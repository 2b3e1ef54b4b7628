#include "core/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kolvia {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

TEST(Log, LineStartsWithLocalDateAndTime) {
    EXPECT_THAT(formatLogLine("latest Lumox releases: boom"),
                MatchesRegex(R"(^[0-9]{4}/[0-1][0-9]/[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] latest Lumox releases: boom$)"));
}

TEST(Log, LogfWritesOneFormattedLinePerMessage) {
    std::vector<std::string> lines;
    setLogOutputForTesting([&](std::string_view line) { lines.emplace_back(line); });
    logf("{}: {}", "10.0.0.7", "connection refused");
    logLine("second");
    setLogOutputForTesting({});
    EXPECT_THAT(lines, ElementsAre(MatchesRegex(R"(^[0-9/]{10} [0-9:]{8} 10\.0\.0\.7: connection refused$)"),
                                   MatchesRegex(R"(^[0-9/]{10} [0-9:]{8} second$)")));
}

}  // namespace
}  // namespace kolvia
