#pragma once
// Who may talk to the loopback carrier: only the page the program handed its token to, in a browser that
// reached it by its own address. Every other request is refused before it can run or read anything. Plain C++,
// so each rule is tested as a table.

#include <optional>
#include <string>
#include <string_view>

namespace kolvia::browser {

// The carrier's own address and secret.
struct Endpoint {
    int port = 0;
    std::string token;
};

// What a request says about itself; absent headers are nullopt. cookies holds every Cookie header, joined.
struct RequestFacts {
    std::string_view method;
    std::string_view path;
    std::optional<std::string_view> host;
    std::optional<std::string_view> origin;
    std::optional<std::string_view> fetchSite;  // Sec-Fetch-Site, which browsers add to every request
    std::optional<std::string_view> session;    // the bridge's own header, which no form and no plain link sends
    std::string_view cookies;
    std::optional<std::string_view> queryToken;  // ?token=..., honoured on the start page only
};

// Paths under this prefix carry calls and events; everything else is the page tree.
inline constexpr std::string_view bridgePathPrefix = "/bridge/";
inline constexpr std::string_view sessionHeader = "X-Kolvia-Session";

// The name of the cookie that carries the token. The port is part of it: cookies are shared by every port of a
// host, and two programs running at once must not overwrite each other's.
std::string tokenCookieName(int port);

// Why the request must be refused ("it carries no token"), or nullopt when it may be served.
std::optional<std::string> refusalReason(const RequestFacts& request, const Endpoint& self);

// True for the first visit: the start page asked for with the right token in its query. The answer sets the
// cookie and sends the browser on to "/", so the token leaves the address bar and the history.
bool isFirstVisit(const RequestFacts& request, const Endpoint& self);

}  // namespace kolvia::browser
