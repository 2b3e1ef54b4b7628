/*
 * Checks that newToken gives 64 lowercase hex characters, 256 bits, with no repeat in 50 draws. It
 * also checks that sameToken accepts only the identical text, refusing a change at either end, a
 * shorter or longer text, and the empty one.
 */
#include "browser/token.h"

#include <gtest/gtest.h>

#include <set>

namespace kolvia::browser {
namespace {

TEST(Token, Is256RandomBitsInHexadecimal) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto token = newToken();
        ASSERT_TRUE(token) << token.error().message();
        EXPECT_EQ(token->size(), 64U);
        EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
        seen.insert(*token);
    }
    EXPECT_EQ(seen.size(), 50U);
}

TEST(Token, ComparesWholeTexts) {
    const std::string token(64, 'c');
    EXPECT_TRUE(sameToken(token, token));
    EXPECT_FALSE(sameToken(std::string(63, 'c') + "d", token));
    EXPECT_FALSE(sameToken("d" + std::string(63, 'c'), token));
    EXPECT_FALSE(sameToken(std::string(63, 'c'), token));
    EXPECT_FALSE(sameToken(token + "c", token));
    EXPECT_FALSE(sameToken("", token));
}

}  // namespace
}  // namespace kolvia::browser
