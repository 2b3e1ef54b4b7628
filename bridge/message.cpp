/*
 * Converts between the bridge's JSON texts and C++ values, and decides how the page's embedded
 * files are found and served. decodeCall turns a page message into a CallMessage, encodeReply and
 * emitScript build the texts sent back, and the path, content-type and policy functions serve the
 * page tree. The functions share no state.
 */
#include "bridge/message.h"

#include <fmt/format.h>

#include "core/quote.h"

namespace kolvia::bridge {

Result<CallMessage> decodeCall(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return wrapf(parsed.error(), "bridge message is not JSON");
    const json::Json& object = *parsed;
    if (!object.is_object()) return fail("bridge message must be an object, got {}", json::typeName(object));

    CallMessage call;
    const auto method = object.find("method");
    if (method == object.end() || !method->is_string()) return fail("bridge message has no method name");
    call.method = method->get<std::string>();
    // An id that is absent or not an integer leaves the id at 0 instead of failing the message, so
    // a fractional 3.5 is ignored in the same way.
    if (const auto id = object.find("id"); id != object.end() && id->is_number_integer()) {
        call.id = id->get<std::int64_t>();
    }
    if (const auto params = object.find("params"); params != object.end()) call.params = *params;
    // Any method starting with "window." belongs to the shell, and only its three named calls
    // pass, so "window.close" fails here instead of reaching App.
    call.target = call.method.starts_with("window.") ? Target::Window : Target::App;
    if (call.target == Target::Window && call.method != setLightThemeMethod && call.method != setDarkThemeMethod &&
        call.method != openURLMethod) {
        return fail("unknown window call {}", quote(call.method));
    }
    return call;
}

std::string encodeReply(const Result<json::OrderedJson>& result) {
    json::OrderedJson reply = json::OrderedJson::object();
    if (result) {
        reply["result"] = *result;
    } else {
        reply["error"] = result.error().message();
    }
    return json::dump(reply);
}

// The name also goes through the JSON encoder, so a quote or newline in it cannot end the string
// literal early.
std::string emitScript(std::string_view name, const json::OrderedJson& payload) {
    return "window.kolviaBridge.__emit(" + json::dump(json::OrderedJson(std::string(name))) + "," +
           json::dump(payload) + ");";
}

std::string_view contentTypeFor(std::string_view path) {
    const auto dot = path.rfind('.');
    // The extension runs from the last dot, so "/a.tar.gz" gives ".gz", and a dot that appears
    // only in a directory, as in "/v1.2/app", gives an unknown extension and
    // application/octet-stream.
    const std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot);
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".ico") return "image/x-icon";
    if (ext == ".woff2") return "font/woff2";
    if (ext == ".json") return "application/json";
    return "application/octet-stream";
}

std::optional<std::string> pagePath(std::string_view uriPath) {
    if (uriPath.empty() || uriPath == "/") return std::string("/index.html");
    if (uriPath.front() != '/') return std::nullopt;
    // Browsers resolve dot segments before they ask, so any left are a request to refuse, not to interpret.
    std::size_t start = 1;
    // Each pass takes the text up to the next slash: "/assets/app.js" yields "assets" and then
    // "app.js", and the loop ends when start passes the size. A trailing or doubled slash produces
    // an empty segment and is refused.
    while (start <= uriPath.size()) {
        const auto end = std::min(uriPath.find('/', start), uriPath.size());
        const std::string_view segment = uriPath.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == ".." || segment.find('\\') != std::string_view::npos ||
            segment.find('%') != std::string_view::npos) {
            return std::nullopt;
        }
        start = end + 1;
    }
    return std::string(uriPath);
}

std::optional<std::string> pageResourcePath(std::string_view uriPath) {
    auto path = pagePath(uriPath);
    if (!path) return std::nullopt;
    return std::string(pageResourceRoot) + *path;
}

std::string contentSecurityPolicy(PageConnects connects) {
    return fmt::format(
        "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
        "font-src 'self' data:; connect-src {}; frame-src 'none'; object-src 'none'; base-uri 'none'; "
        "form-action 'none'; frame-ancestors 'none'",
        connects == PageConnects::OwnOrigin ? "'self'" : "'none'");
}

}  // namespace kolvia::bridge
