#pragma once
// The window: a GTK window holding one web view on the embedded page, with the script bridge to App.

#include <string>

#include "app/app.h"
#include "core/error.h"

namespace kolvia::shell {

struct WindowOptions {
    std::string title;
    int width = 0;  // initial size, in device-independent pixels
    int height = 0;
    int minWidth = 0;
    int minHeight = 0;
};

// Checks WebKitGTK and the display, opens the window, calls app.startup with the application context (which
// carries the bridge's event sink) before the page can call anything, loads the page and runs until the window
// is closed. Fails when the window cannot be shown or the web view cannot start or dies. When calls from the page
// still run as the window closes, it does not return: the process ends at once (status 0, or 1 after a failure,
// which it logs), before anything those calls might use is torn down.
Status runWindow(const WindowOptions& options, app::App& app);

}  // namespace kolvia::shell
