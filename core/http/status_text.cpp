/*
 * Builds the one-line status texts for HTTP answers. statusText joins a code with the server's
 * reason phrase or, when that is empty, with the standard phrase for the code. cleanReasonPhrase
 * turns raw status-line bytes into a phrase fit for such a line. It trims blanks at both ends,
 * decodes UTF-8 rune by rune, replaces what cannot be shown, and stops at a byte limit with an
 * ellipsis, never splitting a multi-byte character.
 */
#include "core/http/status_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "core/utf8.h"

namespace kolvia::http {
namespace {

// Longer phrases are cut: the standard ones have at most 31 bytes, and the phrase ends up in one-line messages.
constexpr std::size_t kMaxReasonBytes = 100;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";     // U+2026

// The standard phrase of a code, for servers that send none.
std::string_view standardPhrase(long status) {
    // Codes without a case, such as 306 or 599, return an empty view, and statusText then prints
    // the bare number.
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Requested Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 511:
            return "Network Authentication Required";
        default:
            return {};
    }
}

// Only these four characters count as blank for trimming; other control characters are handled by
// the replacement in the loop below.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

std::string statusText(long status, std::string_view reason) {
    // Examples: (404, "") gives "404 Not Found", (404, "Nope") gives "404 Nope", and (599, "")
    // gives "599".
    if (reason.empty()) reason = standardPhrase(status);
    return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

std::string cleanReasonPhrase(std::string_view raw) {
    while (!raw.empty() && isBlank(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && isBlank(raw.back())) raw.remove_suffix(1);
    std::string clean;
    while (!raw.empty()) {
        char32_t rune = 0;
        // decodeUtf8 reports how many bytes the rune took; a length of 0 is treated here as an
        // undecodable byte.
        const std::size_t length = decodeUtf8(raw, rune);
        std::string_view piece = raw.substr(0, length);
        // A tab inside the phrase becomes a space, since leading and trailing tabs were already
        // trimmed. Any other unprintable rune or undecodable byte becomes U+FFFD, which takes
        // three bytes even when it replaces a single bad byte.
        if (length == 0 || !isPrintableRune(rune)) piece = length != 0 && rune == '\t' ? " " : kReplacement;
        // The check runs before appending, so the kept text never passes 100 bytes and the
        // ellipsis adds three more. For example, 120 ASCII bytes give the first 100 plus the
        // ellipsis, 103 bytes in all. A rune that would cross the limit is dropped whole.
        if (clean.size() + piece.size() > kMaxReasonBytes) {
            clean += kEllipsis;
            break;
        }
        clean += piece;
        // An undecodable byte still advances the input by one, so the loop always ends.
        raw.remove_prefix(std::max<std::size_t>(length, 1));
    }
    return clean;
}

}  // namespace kolvia::http
