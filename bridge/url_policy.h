#pragma once
// Which URLs the page may hand to the user's browser, and which addresses may load inside the window. Plain C++,
// so the rules are tested without a display.

#include <string_view>

#include "core/error.h"

namespace kolvia::bridge {

// The app-private scheme the embedded page is served under; the only origin whose pages may talk to the program.
inline constexpr std::string_view appScheme = "kolvia";
inline constexpr std::string_view appHost = "app";
inline constexpr std::string_view startURI = "kolvia://app/index.html";

// Ok when the open-URL call may pass url to the default browser: an http or https URL with a host, no control
// characters, no whitespace and none of the characters a shell gives meaning to. Otherwise the error says why.
Status checkOpenURL(std::string_view url);

// True for addresses of the embedded page ("kolvia://app/..."), the only ones allowed to load in the view.
bool isAppURI(std::string_view uri);

}  // namespace kolvia::bridge
