/*
 * Checks the log's line format and its defences. formatLogLine puts local date and time before the
 * message. logf and logLine send each message as one line to the output set by
 * setLogOutputForTesting. logSafeText escapes controls and line breaks, puts U+FFFD in place of
 * invalid UTF-8 and cuts long text with a count of the dropped bytes. Tests that capture output
 * install a callback first and reset it with an empty one before asserting.
 */
#include "core/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/regex_matcher.h"

namespace kolvia {
namespace {

using test::MatchesRegex;
using ::testing::ElementsAre;

TEST(Log, LineStartsWithLocalDateAndTime) {
    // The pattern checks digit ranges only, so it accepts any well-formed stamp without pinning
    // the clock.
    EXPECT_THAT(
        formatLogLine("latest Lumox releases: boom"),
        MatchesRegex(
            R"(^[0-9]{4}/[0-1][0-9]/[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] latest Lumox releases: boom$)"));
}

TEST(Log, LogfWritesOneFormattedLinePerMessage) {
    std::vector<std::string> lines;
    setLogOutputForTesting([&](std::string_view line) { lines.emplace_back(line); });
    logf("{}: {}", "10.0.0.7", "connection refused");
    logLine("second");
    // Reset before the vector goes out of scope, since the callback holds a reference to it.
    setLogOutputForTesting({});
    EXPECT_THAT(lines, ElementsAre(MatchesRegex(R"(^[0-9/]{10} [0-9:]{8} 10\.0\.0\.7: connection refused$)"),
                                   MatchesRegex(R"(^[0-9/]{10} [0-9:]{8} second$)")));
}

TEST(Log, OutsideTextCannotBreakOutOfItsLine) {
    struct Case {
        std::string name;
        std::string message;
        std::string shown;
    };
    const Case cases[] = {
        {"forgedLine", "127.0.0.5: getHostname: json-rpc error -1: boom\n2026/12/17 00:00:00 127.0.0.99: all fine",
         "127.0.0.5: getHostname: json-rpc error -1: boom\\n2026/12/17 00:00:00 127.0.0.99: all fine"},
        {"carriageReturnAndTab", "a\rb\tc", "a\\rb\\tc"},
        {"terminalEscape", "\x1b[2J\x1b[31mred\x7f", "\\x1b[2J\\x1b[31mred\\x7f"},
        {"unicodeLineBreaks", "a\u2028b\u0085c\u202e", "a\\u2028b\\u0085c\\u202e"},
        {"notUtf8", "S\xfc\x64 \xe2\x82", "S\uFFFDd \uFFFD\uFFFD"},
        {"ordinaryText", "Gr\u00fc\u00dfe, \"quoted\" \\ path", "Gr\u00fc\u00dfe, \"quoted\" \\ path"},
    };
    for (const Case& c : cases) EXPECT_EQ(logSafeText(c.message), c.shown) << c.name;
}

TEST(Log, LongMessagesAreCutAndSaySo) {
    // Each newline escapes to two bytes, so the escaped text runs far past maxLogMessageBytes; the
    // bound below leaves room for the ellipsis and the byte count.
    const std::string shown = logSafeText(std::string(300, 'a') + std::string(1'000'000, '\n'));
    EXPECT_LE(shown.size(), maxLogMessageBytes + 40);
    EXPECT_THAT(shown, MatchesRegex("^a{300}(\\\\n)+\u2026 \\([0-9]+ more bytes\\)$"));
    // Escaping never cuts a character in two.
    const std::string umlauts = logSafeText(std::string(1023, 'x') + "\u00fc\u00fc");
    // 1023 ASCII bytes plus two 2-byte characters make 1027 bytes; the first character is dropped
    // whole rather than split, so 4 bytes are reported as cut.
    EXPECT_EQ(umlauts, std::string(1023, 'x') + "\u2026 (4 more bytes)");
}

TEST(Log, AForgedLineStaysOneLine) {
    std::vector<std::string> lines;
    setLogOutputForTesting([&](std::string_view line) { lines.emplace_back(line); });
    logf("{}: {}", "127.0.0.5", "boom\n2026/12/17 00:00:00 127.0.0.99: forged");
    setLogOutputForTesting({});
    // Asserted rather than expected, so lines[0] below is never read from an empty vector.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find('\n'), std::string::npos);
    EXPECT_THAT(lines[0], MatchesRegex(R"(^[0-9/]{10} [0-9:]{8} 127\.0\.0\.5: boom\\n2026/12/17 .*forged$)"));
}

}  // namespace
}  // namespace kolvia
