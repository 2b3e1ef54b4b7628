#pragma once
// Showing the page: a Chromium-family browser in app mode (one framed window, no browser chrome, a profile of
// the program's own), else the system's opener. The operating system's part lives in launch_<os>.cpp.

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace kolvia::browser {

// The arguments that open url as an app window of the program's size, with its own profile folder.
std::vector<std::string> appWindowArguments(const std::string& url, const std::string& profileDir);

// The Chromium-family browser to show the page in, as a path to run (launch_<os>.cpp: on Linux the first one
// on PATH, on Windows Microsoft Edge); the error says why there is none.
Result<std::string> findAppBrowser();

// Starts browser with args, its output discarded; onExit runs on a thread of its own once the process has
// ended. Fails when the process cannot be started.
Status startBrowser(const std::string& browser, const std::vector<std::string>& args, std::function<void()> onExit);

// Hands url to the system's opener (which starts the user's default browser) and returns at once. Fails only
// when the opener cannot be started; what the opener does next is its own affair.
Status openWithSystem(const std::string& url);

}  // namespace kolvia::browser
