#pragma once
#include "browser/command_line.h"

namespace kolvia::browser {

// The program with its page in a browser (Mode::Browser) or only served (Mode::Serve), from start to end.
// Returns the exit status: 0 when the window closed or a stop was requested, 1 after a failure, which it logs.
int runLoopback(const CommandLine& options);

}  // namespace kolvia::browser
