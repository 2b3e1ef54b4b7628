#include "core/http/status_text.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

namespace kolvia::http {
namespace {

// Longer phrases are cut: the standard ones have at most 31 bytes, and the phrase ends up in one-line messages.
constexpr std::size_t kMaxReasonBytes = 100;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";     // U+2026

// The standard phrase of a code, for servers that send none.
std::string_view standardPhrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 414: return "Request URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

// Length of the UTF-8 sequence at the start of text and its code point, or 0 when it starts with no valid one.
std::size_t decodeUtf8(std::string_view text, char32_t& rune) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char first = byte(0);
    const std::size_t length = first < 0x80 ? 1 : first < 0xC2 ? 0 : first < 0xE0 ? 2 : first < 0xF0 ? 3 : first < 0xF5 ? 4 : 0;
    if (length == 0 || length > text.size()) return 0;
    rune = length == 1 ? first : first & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return 0;
        rune = (rune << 6) | (byte(k) & 0x3F);
    }
    const bool overlong = (length == 3 && rune < 0x800) || (length == 4 && rune < 0x10000);
    const bool surrogate = rune >= 0xD800 && rune <= 0xDFFF;
    if (overlong || surrogate || rune > 0x10FFFF) return 0;
    return length;
}

// False for what would change how a line looks beyond the character itself.
bool isPrintable(char32_t rune) {
    if (rune < 0x20 || rune == 0x7F || (rune >= 0x80 && rune < 0xA0)) return false;
    if (rune == 0xAD || (rune >= 0x200B && rune <= 0x200F) || (rune >= 0x2028 && rune <= 0x202E)) return false;
    if ((rune >= 0x2066 && rune <= 0x2069) || rune == 0xFEFF || (rune >= 0xFFF9 && rune <= 0xFFFB)) return false;
    return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string statusText(long status, std::string_view reason) {
    if (reason.empty()) reason = standardPhrase(status);
    return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

std::string cleanReasonPhrase(std::string_view raw) {
    while (!raw.empty() && isBlank(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && isBlank(raw.back())) raw.remove_suffix(1);
    std::string clean;
    while (!raw.empty()) {
        char32_t rune = 0;
        const std::size_t length = decodeUtf8(raw, rune);
        std::string_view piece = raw.substr(0, length);
        if (length == 0 || !isPrintable(rune)) piece = length != 0 && rune == '\t' ? " " : kReplacement;
        if (clean.size() + piece.size() > kMaxReasonBytes) {
            clean += kEllipsis;
            break;
        }
        clean += piece;
        raw.remove_prefix(std::max<std::size_t>(length, 1));
    }
    return clean;
}

}  // namespace kolvia::http
