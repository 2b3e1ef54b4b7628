/*
 * Builds a double-quoted, escaped form of a text by walking it one character at a time. ASCII
 * bytes go through a switch with C-style escapes; other bytes are decoded as UTF-8 and copied when
 * printable. The result starts and ends with a quote and holds only printable characters and
 * escapes.
 */
#include "core/quote.h"

#include <fmt/format.h>

#include "core/utf8.h"

namespace kolvia {

std::string quote(std::string_view text) {
    std::string out;
    // Reserves for the common case where nothing needs escaping: the text plus its two quotes.
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\a':
                    out += "\\a";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\v':
                    out += "\\v";
                    break;
                default:
                    if (isPrintableRune(byte))
                        out += c;
                    else
                        out += fmt::format("\\x{:02x}", byte);
            }
            ++i;
            continue;
        }
        char32_t rune = 0;
        const std::size_t length = decodeUtf8(text.substr(i), rune);
        // A byte that starts no valid UTF-8 sequence is written as \x with its hex value, and the
        // scan resumes at the next byte.
        if (length == 0) {
            out += fmt::format("\\x{:02x}", byte);
            ++i;
            continue;
        }
        if (isPrintableRune(rune))
            out.append(text.substr(i, length));
        else if (rune < 0x10000)
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
        else
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(rune));
        i += length;
    }
    out += '"';
    return out;
}

}  // namespace kolvia
