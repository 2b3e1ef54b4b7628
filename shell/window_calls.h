#pragma once
// The page's window calls, served on the main loop by the shell itself.

#include "core/json.h"

namespace kolvia::shell {

// Switches the native window frame to the dark or the light variant of the GTK theme.
void setDarkFrame(bool dark);

// Hands params[0] to the user's default browser when checkOpenURL allows it; a refusal or a failure to start the
// browser is only logged, as the page gets no answer for this call.
void openURL(const json::Json& params);

}  // namespace kolvia::shell
