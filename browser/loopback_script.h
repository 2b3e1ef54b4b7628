#pragma once
#include <string>
#include <string_view>

namespace kolvia::browser {

// Where the page loads the bridge from: a script of its own origin, placed before the page's own module script
// so that the bridge exists before the page's script runs (module scripts run after the document is parsed).
inline constexpr std::string_view bridgeScriptPath = "/kolvia-bridge.js";
inline constexpr std::string_view callPath = "/bridge/call";
inline constexpr std::string_view eventsPath = "/bridge/events";

// The shared bridge object over HTTP: calls are posted to callPath, and their answers and the events come back
// on one stream from eventsPath, which reconnects when it drops. The theme calls set the page's colour scheme
// and theme colour, which an app window's frame follows.
std::string loopbackBridgeScript();

// index.html with the bridge's script tag in front of its first script.
std::string withBridgeScriptTag(std::string_view indexHtml);

}  // namespace kolvia::browser
