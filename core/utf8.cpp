/*
 * Decodes one UTF-8 sequence at a time. toValidUtf8 walks the text with decodeUtf8, copies each
 * valid sequence whole, and writes one replacement for each byte that starts no valid sequence,
 * then moves on by that single byte.
 */
#include "core/utf8.h"

namespace kolvia {
namespace {

constexpr std::string_view replacement = "\uFFFD";

}  // namespace

std::size_t decodeUtf8(std::string_view text, char32_t& rune) {
    if (text.empty()) return 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char first = byte(0);
    if (first < 0x80) {
        rune = first;
        return 1;
    }
    // Continuation bytes 80 to BF give length 0, as do C0 and C1, which could only start overlong
    // two-byte forms, and F5 to FF, which would pass U+10FFFF.
    const std::size_t length = first < 0xC2 ? 0 : first < 0xE0 ? 2 : first < 0xF0 ? 3 : first < 0xF5 ? 4 : 0;
    if (length == 0 || length > text.size()) return 0;
    // Keeps the lead byte's payload bits: for length 3, 0x7F >> 3 is 0x0F, the low four bits of an
    // E-lead.
    char32_t value = first & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(k) & 0x3F);
    }
    // Two-byte overlongs are already ruled out by the C2 lower bound; E0 80 80 decodes to 0 here
    // and is rejected.
    const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
    const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    if (overlong || surrogate || value > 0x10FFFF) return 0;
    rune = value;
    return length;
}

bool isPrintableRune(char32_t rune) {
    if (rune < 0x20 || rune == 0x7F) return false;
    if (rune >= 0x80 && rune < 0xA0) return false;
    if (rune == 0xAD || (rune >= 0x200B && rune <= 0x200F) || (rune >= 0x2028 && rune <= 0x202E)) return false;
    if (rune >= 0x2066 && rune <= 0x2069) return false;
    if (rune == 0xFEFF || (rune >= 0xFFF9 && rune <= 0xFFFB) || rune == 0xFFFE || rune == 0xFFFF) return false;
    return true;
}

std::string toValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t rune = 0;
        const std::size_t length = decodeUtf8(text, rune);
        if (length == 0) {
            out += replacement;
            text.remove_prefix(1);
            continue;
        }
        out.append(text.substr(0, length));
        text.remove_prefix(length);
    }
    return out;
}

}  // namespace kolvia
