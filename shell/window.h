#pragma once
// The window: a GTK window holding one web view on the embedded page, with the script bridge to App.

#include <cstddef>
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

// What the run left behind when the window closed.
struct RunEnd {
    std::size_t callsInFlight = 0;  // operations still running on their own threads
};

// Checks WebKitGTK and the display, opens the window, calls app.startup with the application context (which
// carries the bridge's event sink) before the page can call anything, loads the page and runs until the window
// is closed. Fails when the window cannot be shown or the web view cannot start or dies.
Result<RunEnd> runWindow(const WindowOptions& options, app::App& app);

}  // namespace kolvia::shell
