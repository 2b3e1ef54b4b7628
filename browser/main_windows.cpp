// kolvia-finder.exe: the program's window is its page in Microsoft Edge's app window (else the default browser),
// served over the loopback bridge; --serve only serves it. A window program: Windows gives it no console.
#include <string>
#include <string_view>
#include <vector>

#include "browser/command_line.h"
#include "browser/run_loopback.h"
#include "browser/user_output.h"
#include "cli/arguments.h"

namespace {

// Windows' own: the window is always a browser's, so there is no --browser to choose it.
constexpr std::string_view usage =
    "Usage: kolvia-finder [--serve [PORT]]\n"
    "\n"
    "Finds Kolvia devices on the local network and updates them. With no option it opens the program's\n"
    "window: Microsoft Edge in app mode, else the default browser; the program ends when the window closes.\n"
    "\n"
    "Options:\n"
    "  --serve [PORT]  start no browser: print the page's address with its token and serve it on\n"
    "                  127.0.0.1:PORT until Ctrl-C; reach it from elsewhere through an SSH tunnel\n"
    "  -h, --help      print this help and exit\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace kolvia::browser;
    const std::vector<std::string> texts = kolvia::cli::commandLineArguments(argc, argv);
    const std::vector<std::string_view> args(texts.begin(), texts.end());
    auto options = parseCommandLine(args);
    if (!options) {
        tellUser(usageErrorText(options.error().message()), UserStream::Error);
        return 2;
    }
    switch (options->mode) {
        case Mode::Help:
            tellUser(usage, UserStream::Output);
            return 0;
        case Mode::Window:
        case Mode::Browser:
            // Edge's app window is this program's window; --browser is the same, as on Linux.
            options->mode = Mode::Browser;
            return runLoopback(*options);
        case Mode::Serve:
            return runLoopback(*options);
    }
    return 2;
}
