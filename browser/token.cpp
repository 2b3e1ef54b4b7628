#include "browser/token.h"

#include <array>
#include <cstddef>

#include "core/random.h"

namespace kolvia::browser {

Result<std::string> newToken() {
    std::array<unsigned char, tokenBytes> random{};
    if (auto ok = secureRandomBytes(random); !ok) return wrapf(ok.error(), "making the page's token");
    static constexpr std::string_view digits = "0123456789abcdef";
    std::string token;
    token.reserve(random.size() * 2);
    for (const unsigned char b : random) {
        token.push_back(digits[b >> 4]);
        token.push_back(digits[b & 0xf]);
    }
    return token;
}

bool sameToken(std::string_view given, std::string_view expected) {
    // The length is no secret (every token has 64 digits); the content is, so every byte is looked at.
    if (given.size() != expected.size()) return false;
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < given.size(); ++i) {
        difference = difference | static_cast<unsigned char>(given[i] ^ expected[i]);
    }
    return difference == 0;
}

}  // namespace kolvia::browser
