#pragma once
#include <string>
#include <string_view>

namespace kolvia::bridge {

// The script that defines window.kolviaBridge (call, on, setLightTheme, setDarkTheme, openURL and the carrier's
// __emit) in the page's top frame before any of the page's own scripts run. What every carrier shares (the
// promise per call, the answers as JSON text, the subscriptions) is written once; transport is a script
// expression for a function that takes the bridge's emit function and returns the carrier's side:
//   { post(id, method, params) -> Promise of the answer's JSON text, and optionally windowTheme(dark) }.
// post must throw at once when the arguments cannot be sent.
std::string bridgeScript(std::string_view transport);

// The WebKit carrier's script: calls go to the reply-capable "kolvia" message handler, and the window's theme
// calls are posted like any other call.
std::string webKitBridgeScript();

// The name of the reply-capable script message handler the WebKit carrier posts to.
inline constexpr std::string_view messageHandlerName = "kolvia";

}  // namespace kolvia::bridge
