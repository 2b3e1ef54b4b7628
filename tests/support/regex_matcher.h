#pragma once
// A gMock matcher with the same regular expressions on every platform (RE2's syntax). GoogleTest's own
// MatchesRegex uses POSIX regular expressions on Linux but a much smaller syntax of its own on Windows (no groups,
// no {n}).
#include <gmock/gmock.h>

#include <string>
#include <string_view>

namespace kolvia::test {

// The whole of text matches pattern. Compiled once, here, so that a test file pays for no regular-expression
// engine of its own.
bool fullMatch(std::string_view text, std::string_view pattern);

// The whole text matches pattern.
MATCHER_P(MatchesRegex, pattern, "matches the regular expression " + ::testing::PrintToString(std::string(pattern))) {
    return fullMatch(std::string_view(arg), std::string_view(pattern));
}

}  // namespace kolvia::test
