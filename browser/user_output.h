#pragma once
// Where the program that shows its page in a browser speaks to its user (user_output_<os>.cpp). On Linux that is
// the terminal's standard streams. On Windows the program is a window program without a console of its own:
// --serve takes the console it was started from, or opens one when its output leads nowhere; --help and usage
// errors go to the console it was started from; and what no stream would show appears in a message box.

#include <string_view>

namespace kolvia::browser {

enum class UserStream { Output, Error };

// For --serve, before anything is printed and before watchStopRequests: makes sure the user sees the address
// and can end the program with Ctrl-C. Standard output and error that are redirected stay where they lead.
void prepareServeConsole();

// Writes text to standard output at once.
void printForUser(std::string_view text);

// Text the user asked for (--help) or that explains a mistake (a usage error).
void tellUser(std::string_view text, UserStream stream);

// Ends the program with status 1 after a failure at start-up: the fatal log line, and, where standard error
// leads nowhere the user could see it (a window program started from the desktop), a message box with the reason.
[[noreturn]] void startFailed(std::string_view message);

}  // namespace kolvia::browser
