/*
 * Vets an address the page asks the shell to open. checkOpenURL refuses it unless it is an http or
 * https URL whose characters, scheme, host and port all pass, and it prefixes the reason with the
 * quoted address. The checks run in a fixed order, characters first, so the later parsing never
 * sees control or shell characters. isAppURI separately recognises the app scheme's own addresses
 * by an exact prefix.
 */
#include "bridge/url_policy.h"

#include <algorithm>
#include <cctype>

#include "core/quote.h"

namespace kolvia::bridge {
namespace {

// Characters a shell would act on. The browser is started without a shell, but the handler the desktop picks may
// be a script that passes the URL on carelessly, and the page only ever opens plain addresses of devices.
constexpr std::string_view shellCharacters = "`$;|&<>\\\"'^{}";

bool isAsciiAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHexDigit(char c) {
    return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Lowers only ASCII letters, unlike std::tolower, whose result depends on the locale.
std::string lowerAscii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

Status checkCharacters(std::string_view url) {
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return fail("it holds a control character");
        if (c == ' ') return fail("it holds whitespace");
        if (shellCharacters.find(c) != std::string_view::npos) return fail("it holds the shell character {}", c);
    }
    // A % must be followed by two hex digits. In "a%4" the % at index 1 needs index 3, which is
    // past the end, so the address fails.
    for (std::size_t i = 0; i < url.size(); ++i) {
        if (url[i] != '%') continue;
        if (i + 2 >= url.size() || !isHexDigit(url[i + 1]) || !isHexDigit(url[i + 2])) {
            return fail("it is malformed: a % is not followed by two hexadecimal digits");
        }
    }
    return {};
}

// scheme = letter *( letter / digit / "+" / "-" / "." ), ended by ':'.
Result<std::string_view> schemeOf(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail("it is malformed: it has no scheme");
    const std::string_view scheme = url.substr(0, colon);
    if (!isAsciiAlpha(scheme.front())) return fail("it is malformed: the scheme does not start with a letter");
    for (const char c : scheme) {
        if (!isAsciiAlpha(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') {
            return fail("it is malformed: the scheme holds {}", quote(std::string_view(&c, 1)));
        }
    }
    return scheme;
}

Status checkHostAndPort(std::string_view authority) {
    // User information before '@' is allowed by URLs and harmless to a browser; only the host part is checked.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty()) return fail("it is malformed: it has no host");
    std::string_view host = authority;
    std::string_view port;
    if (host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return fail("it is malformed: an IPv6 host is not closed");
        const std::string_view inside = host.substr(1, close - 1);
        if (inside.empty() ||
            !std::ranges::all_of(inside, [](char c) { return isHexDigit(c) || c == ':' || c == '.'; })) {
            return fail("it is malformed: the IPv6 host is not an address");
        }
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return fail("it is malformed: text follows the IPv6 host");
        if (!rest.empty()) port = rest.substr(1);
        host = host.substr(0, close + 1);
    } else {
        // The last colon splits off the port, so "device.local:8080" gives the host "device.local"
        // and the port "8080".
        if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
        }
        if (host.empty()) return fail("it is malformed: it has no host");
        // Names (internationalised ones too) and IPv4 addresses.
        if (!std::ranges::all_of(host, [](char c) {
                return isAsciiAlpha(c) || isAsciiDigit(c) || c == '.' || c == '-' || c == '_' ||
                       static_cast<unsigned char>(c) >= 0x80;
            })) {
            return fail("it is malformed: the host holds a character a host name cannot have");
        }
    }
    // This is checked on the whole authority because, after the split, an empty port cannot be
    // told apart from no port at all; "host:" would otherwise pass.
    if (authority.back() == ':') return fail("it is malformed: the port is empty");
    if (!port.empty()) {
        // A limit of five digits keeps std::stoi in range; "0" and "70000" still reach the range
        // check and fail there.
        if (port.size() > 5 || !std::ranges::all_of(port, isAsciiDigit)) {
            return fail("it is malformed: the port {} is not a number", quote(port));
        }
        const int number = std::stoi(std::string(port));
        if (number < 1 || number > 65535) return fail("it is malformed: the port {} is out of range", number);
    }
    return {};
}

Status checkURL(std::string_view url) {
    if (url.empty()) return fail("it is empty");
    TRY(checkCharacters(url));
    const std::string scheme = lowerAscii(TRY(schemeOf(url)));
    if (scheme != "http" && scheme != "https") {
        return fail("only http and https addresses are opened, not {}", quote(scheme + ":"));
    }
    std::string_view rest = url.substr(scheme.size() + 1);
    if (!rest.starts_with("//")) return fail("it is malformed: no // follows the scheme");
    rest.remove_prefix(2);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    return checkHostAndPort(authority);
}

}  // namespace

Status checkOpenURL(std::string_view url) {
    if (auto ok = checkURL(url); !ok) return wrapf(ok.error(), "refusing to open {}", quote(url));
    return {};
}

bool isAppURI(std::string_view uri) {
    // Compared exactly: WebKit hands back the address in canonical form (lower-case scheme and host).
    const std::string prefix = std::string(appScheme) + "://" + std::string(appHost) + "/";
    return uri.starts_with(prefix);
}

}  // namespace kolvia::bridge
