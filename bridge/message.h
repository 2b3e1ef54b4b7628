#pragma once
// What crosses the bridge, as text: the page's call messages, the answers and the event scripts. Plain C++, so
// the transport is tested without a display.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace kolvia::bridge {

// Who serves a call: App (through the binding table) or the shell itself (window theme, open URL).
enum class Target { App, Window };

// The window calls, under names the page never sees: the page uses setLightTheme() and friends.
inline constexpr std::string_view setLightThemeMethod = "window.setLightTheme";
inline constexpr std::string_view setDarkThemeMethod = "window.setDarkTheme";
inline constexpr std::string_view openURLMethod = "window.openURL";

// One call from the page: {"id": number, "method": text, "params": [...]}. Arguments are not checked here: the
// binding table checks them against the operation, so that one place owns those messages.
struct CallMessage {
    std::int64_t id = 0;
    std::string method;
    json::Json params;  // as sent; null when absent
    Target target = Target::App;
};

Result<CallMessage> decodeCall(std::string_view text);

// The answer to one call as JSON text that the bridge script turns into a resolved or rejected promise:
// {"result": value} or {"error": "message"}.
std::string encodeReply(const Result<json::OrderedJson>& result);

// The script that hands one event to the page's subscribers. Name and payload are written as JSON literals, so
// whatever text they hold, the script is exactly one call with two literal arguments.
std::string emitScript(std::string_view name, const json::OrderedJson& payload);

// The content type the embedded file at path is served with; scripts must be text/javascript or WebKit refuses
// to run them as modules.
std::string_view contentTypeFor(std::string_view path);

// The path inside the page tree ("/index.html", "/assets/...") that an address's path asks for ("/" is the start
// page), or nullopt when the path could reach outside the page tree.
std::optional<std::string> pagePath(std::string_view uriPath);

// The GResource path of the page file an address of the app scheme asks for, as pagePath decides it.
std::optional<std::string> pageResourcePath(std::string_view uriPath);

// Where the page tree and the window icons live inside the program's GResource.
inline constexpr std::string_view pageResourceRoot = "/org/kolvia/finder/web";
inline constexpr std::string_view iconResourceRoot = "/org/kolvia/finder/icons";

// Whether the page may fetch from its own origin: the loopback carrier's calls travel that way, the WebKit
// carrier's never do.
enum class PageConnects { Nowhere, OwnOrigin };

// The policy every embedded file is served with: nothing but the program's own files, plus data: images, which
// the page's style sheet uses. Inline styles stay allowed for the style attributes Vue sets.
std::string contentSecurityPolicy(PageConnects connects);

}  // namespace kolvia::bridge
