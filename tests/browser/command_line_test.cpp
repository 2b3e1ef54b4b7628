#include "browser/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace kolvia::browser {
namespace {

struct LineCase {
    std::vector<std::string_view> args;
    std::string expected;  // "mode port" or "error: message"
};

std::string describe(const Result<CommandLine>& line) {
    if (!line) return "error: " + line.error().message();
    const char* modes[] = {"window", "browser", "serve", "help"};
    return std::string(modes[static_cast<int>(line->mode)]) + (line->port ? " " + std::to_string(*line->port) : "");
}

class Line : public ::testing::TestWithParam<LineCase> {};

TEST_P(Line, Parses) {
    EXPECT_EQ(describe(parseCommandLine(GetParam().args)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Line,
    ::testing::Values(LineCase{{}, "window"}, LineCase{{"--browser"}, "browser"}, LineCase{{"--serve"}, "serve"},
                      LineCase{{"--serve", "8080"}, "serve 8080"}, LineCase{{"--serve", "65535"}, "serve 65535"},
                      LineCase{{"--help"}, "help"},
                      LineCase{{"--serve", "0"}, R"(error: --serve takes a port from 1 to 65535, not "0")"},
                      LineCase{{"--serve", "65536"}, R"(error: --serve takes a port from 1 to 65535, not "65536")"},
                      LineCase{{"--serve", "80x"}, R"(error: --serve takes a port from 1 to 65535, not "80x")"},
                      LineCase{{"--serve", "80", "81"}, R"(error: unexpected argument "81")"},
                      LineCase{{"--browser", "--serve"}, R"(error: unexpected argument "--serve")"},
                      LineCase{{"--window"}, R"(error: unknown option "--window")"}));

}  // namespace
}  // namespace kolvia::browser
