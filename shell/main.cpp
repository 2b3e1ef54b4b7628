// kolvia-finder: the program's own window by default (the page tree is compiled in as a GResource), or the page
// in a browser over the loopback bridge (--browser, --serve), which kolvia-finder-browser serves.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "browser/command_line.h"
#include "browser/run_loopback.h"
#include "shell/browser_program.h"
#include "shell/run.h"

extern "C" GResource* kolvia_page_get_resource(void);

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const auto options = kolvia::browser::parseCommandLine(args);
    if (!options) {
        std::fputs(kolvia::browser::usageErrorText(options.error().message()).c_str(), stderr);
        return 2;
    }
    switch (options->mode) {
        case kolvia::browser::Mode::Window:
            return kolvia::shell::runProgram(kolvia_page_get_resource());
        case kolvia::browser::Mode::Help:
            std::fputs(std::string(kolvia::browser::usageText()).c_str(), stdout);
            return 0;
        case kolvia::browser::Mode::Browser:
        case kolvia::browser::Mode::Serve:
            kolvia::shell::execBrowserProgram(argv);
            // Not found or not runnable: the same program, only with the toolkit's libraries loaded.
            return kolvia::browser::runLoopback(*options);
    }
    return 2;
}
