#pragma once
#include <string_view>

namespace kolvia::shell {

// The script injected into the page's top frame at document start, before any of the page's own scripts: it
// defines window.kolviaBridge (call, on, setLightTheme, setDarkTheme, openURL and the shell's __emit) on top of
// the "kolvia" message handler.
std::string_view bridgeScript();

// The name of the reply-capable script message handler the bridge posts to.
inline constexpr std::string_view messageHandlerName = "kolvia";

}  // namespace kolvia::shell
