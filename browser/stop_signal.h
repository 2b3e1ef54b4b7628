#pragma once
// The user's request to stop a program that has no window of its own: Ctrl-C or SIGTERM on Linux (the console's
// control events on Windows). stop_signal_<os>.cpp.

#include <functional>

namespace kolvia::browser {

// Must be called before the program starts any thread; onStop then runs on a thread of its own for each request.
void watchStopRequests(std::function<void()> onStop);

}  // namespace kolvia::browser
