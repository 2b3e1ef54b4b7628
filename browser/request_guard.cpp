#include "browser/request_guard.h"

#include <fmt/format.h>

#include <algorithm>

#include "browser/token.h"
#include "core/quote.h"

namespace kolvia::browser {
namespace {

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return out;
}

bool isOwnHost(std::string_view host, int port) {
    const std::string lower = lowerAscii(host);
    return lower == fmt::format("127.0.0.1:{}", port) || lower == fmt::format("localhost:{}", port);
}

bool isOwnOrigin(std::string_view origin, int port) {
    const std::string lower = lowerAscii(origin);
    return lower == fmt::format("http://127.0.0.1:{}", port) || lower == fmt::format("http://localhost:{}", port);
}

bool isStartPage(std::string_view path) {
    return path == "/" || path == "/index.html";
}

// A session names one page instance; it is no secret, only a routing key, but it must stay a short plain word.
bool isSessionName(std::string_view session) {
    return !session.empty() && session.size() <= 64 && std::ranges::all_of(session, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// True when one of the cookies named name holds the token. Other pages on this host may set cookies of the same
// name (cookies ignore ports) to wrong values; they cannot remove the right one, so any match admits.
bool cookieHoldsToken(std::string_view cookies, std::string_view name, std::string_view token) {
    bool found = false;
    std::size_t start = 0;
    while (start < cookies.size()) {
        const auto end = std::min(cookies.find(';', start), cookies.size());
        std::string_view pair = cookies.substr(start, end - start);
        while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
        while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
        const auto eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
            found = sameToken(pair.substr(eq + 1), token) || found;
        }
        start = end + 1;
    }
    return found;
}

}  // namespace

std::string tokenCookieName(int port) {
    return fmt::format("kolvia-finder-{}", port);
}

bool isFirstVisit(const RequestFacts& request, const Endpoint& self) {
    return request.method == "GET" && isStartPage(request.path) && request.queryToken &&
           sameToken(*request.queryToken, self.token);
}

std::optional<std::string> refusalReason(const RequestFacts& request, const Endpoint& self) {
    // A page of another name that resolves to this machine (DNS rebinding) sends its own name as Host.
    if (!request.host) return "it names no Host";
    if (!isOwnHost(*request.host, self.port))
        return fmt::format("its Host {} is not this program", quote(*request.host));
    if (request.origin && !isOwnOrigin(*request.origin, self.port)) {
        return fmt::format("it comes from the origin {}", quote(*request.origin));
    }
    // Browsers say where a request comes from even when they send no Origin (a plain link, an image, a script
    // tag of another page); "none" is the user's own typing or a bookmark.
    if (request.fetchSite && *request.fetchSite != "same-origin" && *request.fetchSite != "none") {
        return fmt::format("the browser says it comes from a page of another origin ({})", quote(*request.fetchSite));
    }

    const bool bridge = request.path.starts_with(bridgePathPrefix);
    if (bridge) {
        if (request.method != "POST") return fmt::format("the bridge takes no {} requests", quote(request.method));
        if (!request.origin) return "a call to the bridge carries no Origin";
        if (!request.session || !isSessionName(*request.session)) return "a call to the bridge carries no session";
    } else if (request.method != "GET" && request.method != "HEAD") {
        return fmt::format("the page takes no {} requests", quote(request.method));
    }

    if (isFirstVisit(request, self)) return std::nullopt;
    if (!cookieHoldsToken(request.cookies, tokenCookieName(self.port), self.token)) {
        const bool any = request.cookies.find(tokenCookieName(self.port) + "=") != std::string_view::npos ||
                         request.queryToken.has_value();
        return any ? "it carries a wrong token" : "it carries no token";
    }
    return std::nullopt;
}

}  // namespace kolvia::browser
