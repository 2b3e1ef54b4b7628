#include "core/quote.h"

#include <fmt/format.h>

namespace kolvia {
namespace {

// Length of the UTF-8 sequence starting at text[i] and its code point, or 0 when the bytes are not valid UTF-8.
std::size_t decodeUtf8(std::string_view text, std::size_t i, char32_t& rune) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char first = byte(0);
    std::size_t length = first < 0xC2 ? 0 : first < 0xE0 ? 2 : first < 0xF0 ? 3 : first < 0xF5 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return 0;
    rune = first & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return 0;
        rune = (rune << 6) | (byte(k) & 0x3F);
    }
    const bool overlong = (length == 3 && rune < 0x800) || (length == 4 && rune < 0x10000);
    const bool surrogate = rune >= 0xD800 && rune <= 0xDFFF;
    if (overlong || surrogate || rune > 0x10FFFF) return 0;
    return length;
}

bool isPrintable(char32_t rune) {
    // Controls and the unassigned/format ranges that commonly hide text; everything else is shown as is.
    if (rune < 0x20 || rune == 0x7F) return false;
    if (rune >= 0x80 && rune < 0xA0) return false;
    if (rune == 0xAD || (rune >= 0x200B && rune <= 0x200F) || (rune >= 0x2028 && rune <= 0x202E)) return false;
    if (rune == 0xFEFF || (rune >= 0xFFF9 && rune <= 0xFFFB) || rune == 0xFFFE || rune == 0xFFFF) return false;
    return true;
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                default:
                    if (isPrintable(byte)) out += c;
                    else out += fmt::format("\\x{:02x}", byte);
            }
            ++i;
            continue;
        }
        char32_t rune = 0;
        const std::size_t length = decodeUtf8(text, i, rune);
        if (length == 0) {
            out += fmt::format("\\x{:02x}", byte);
            ++i;
            continue;
        }
        if (isPrintable(rune)) out.append(text.substr(i, length));
        else if (rune < 0x10000) out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
        else out += fmt::format("\\U{:08x}", static_cast<unsigned>(rune));
        i += length;
    }
    out += '"';
    return out;
}

}  // namespace kolvia
