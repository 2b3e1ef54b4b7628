#pragma once
// UTF-8 as outside text meets it: possibly invalid, possibly full of control characters.

#include <cstddef>
#include <string>
#include <string_view>

namespace kolvia {

// The length of the valid UTF-8 sequence at the start of text, with its code point in rune; 0 when text starts
// with no valid sequence (a stray continuation byte, a cut, overlong or surrogate sequence, a byte never used).
std::size_t decodeUtf8(std::string_view text, char32_t& rune);

// False for the characters that would change how a line of text looks beyond themselves: controls, line and
// paragraph separators, direction overrides, invisible formatting.
bool isPrintableRune(char32_t rune);

// text with every byte that starts no valid sequence replaced by U+FFFD, one for each such byte, as readers of
// JSON commonly do; valid text comes back unchanged.
std::string toValidUtf8(std::string_view text);

}  // namespace kolvia
