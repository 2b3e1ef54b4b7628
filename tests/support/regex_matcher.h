#pragma once
// A gMock matcher with std::regex (ECMAScript syntax) on every platform. GoogleTest's own MatchesRegex uses POSIX
// regular expressions on Linux but a much smaller syntax of its own on Windows (no groups, no {n}).
#include <gmock/gmock.h>

#include <regex>
#include <string>

namespace kolvia::test {

// The whole text matches pattern.
MATCHER_P(MatchesRegex, pattern, "matches the regular expression " + ::testing::PrintToString(std::string(pattern))) {
    return std::regex_match(std::string(arg), std::regex(pattern));
}

}  // namespace kolvia::test
