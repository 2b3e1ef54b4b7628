#include "core/quote.h"

#include <gtest/gtest.h>

namespace kolvia {
namespace {

struct QuoteCase {
    const char* name;
    // A string_view, so an input built with the sv suffix keeps its embedded NUL byte.
    std::string_view input;
    std::string_view expected;
};

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, EscapesLikeErrorMessagesNeed) {
    EXPECT_EQ(quote(GetParam().input), GetParam().expected);
}

using namespace std::string_view_literals;

// The lambda turns each case's name into the test's name, which is why the names use only letters
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, QuoteTest,
                         ::testing::Values(QuoteCase{"empty", "", R"("")"},
                                           QuoteCase{"plain", "Lumox 2.1", R"("Lumox 2.1")"},
                                           QuoteCase{"quote_and_backslash", R"(a"b\c)", R"("a\"b\\c")"},
                                           QuoteCase{"named_controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
                                           QuoteCase{"other_controls_as_hex", "\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
                                           QuoteCase{"nul_byte", "a\0b"sv, R"("a\x00b")"},
                                           QuoteCase{"printable_utf8_kept", "Grüße €", R"("Grüße €")"},
                                           QuoteCase{"four_byte_rune_kept", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
                                           QuoteCase{"invalid_byte", "a\xffz", R"("a\xffz")"},
                                           QuoteCase{"truncated_sequence", "x\xc3", R"("x\xc3")"},
                                           QuoteCase{"overlong_slash", "\xc0\xaf", R"("\xc0\xaf")"},
                                           QuoteCase{"encoded_surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
                                           QuoteCase{"c1_control_rune", "\xc2\x85", R"("\u0085")"},
                                           QuoteCase{"zero_width_space",
                                                     "a\xe2\x80\x8b"
                                                     "b",
                                                     R"("a\u200bb")"},
                                           QuoteCase{"byte_order_mark", "\xef\xbb\xbf", R"("\ufeff")"}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace kolvia
