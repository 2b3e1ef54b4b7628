// kolvia-finder-browser: the program with its page in a browser (--browser, --serve), free of any windowing
// toolkit. kolvia-finder hands itself over to it for those options, so the page's program does not carry GTK and
// WebKit, which it would never use; run directly, it takes the same options.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "browser/command_line.h"
#include "browser/run_loopback.h"

int main(int argc, char** argv) {
    using namespace kolvia::browser;
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const auto options = parseCommandLine(args);
    if (!options || options->mode == Mode::Window) {
        const std::string message = options ? "the program's own window is kolvia-finder's" : options.error().message();
        std::fputs(usageErrorText(message).c_str(), stderr);
        return 2;
    }
    if (options->mode == Mode::Help) {
        std::fputs(std::string(usageText()).c_str(), stdout);
        return 0;
    }
    return runLoopback(*options);
}
