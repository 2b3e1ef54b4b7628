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

constexpr std::string_view usage =
    "usage: kolvia-finder [--serve [PORT]]\n"
    "  (no option)     open the window: Microsoft Edge in app mode, else the default browser; the program ends\n"
    "                  when the window closes\n"
    "  --serve [PORT]  start no browser: print the page's address (with its token) and serve it on\n"
    "                  127.0.0.1:PORT until Ctrl-C; reach it from elsewhere through an SSH tunnel\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace kolvia::browser;
    const std::vector<std::string> texts = kolvia::cli::commandLineArguments(argc, argv);
    const std::vector<std::string_view> args(texts.begin(), texts.end());
    auto options = parseCommandLine(args);
    if (!options) {
        tellUser("kolvia-finder: " + options.error().message() + "\n" + std::string(usage), UserStream::Error);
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
