/*
 * Turns the arguments, with the first option at index 0, into a CommandLine, and supplies the help
 * and error texts. parseCommandLine takes at most one option, plus a port only after --serve.
 * Anything else yields a failure whose message usageErrorText wraps for standard error.
 */
#include "browser/command_line.h"

#include <fmt/format.h>

#include <charconv>

#include "core/quote.h"

namespace kolvia::browser {

Result<CommandLine> parseCommandLine(std::span<const std::string_view> args) {
    CommandLine line;
    // With no arguments the default Window mode stands, with no port.
    if (args.empty()) return line;
    const std::string_view first = args[0];
    if (first == "--help" || first == "-h") {
        line.mode = Mode::Help;
    } else if (first == "--browser") {
        line.mode = Mode::Browser;
    } else if (first == "--serve") {
        line.mode = Mode::Serve;
        if (args.size() > 1) {
            const std::string_view text = args[1];
            int port = 0;
            // from_chars must consume the whole text. "80x" stops at the x, so end differs and the
            // call fails. "0" and "70000" parse but fall outside 1 to 65535, and "+80" or " 80"
            // fail outright.
            const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), port);
            if (err != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
                return fail("--serve takes a port from 1 to 65535, not {}", quote(text));
            }
            line.port = port;
        }
    } else {
        return fail("unknown option {}", quote(first));
    }
    // Counts the arguments the mode consumes. "--serve 8080" uses 2, so a third argument is
    // unexpected. "--serve" alone or any other option uses 1, so "--help x" fails on x.
    const std::size_t allowed = line.mode == Mode::Serve && line.port ? 2 : 1;
    if (args.size() > allowed) return fail("unexpected argument {}", quote(args[allowed]));
    return line;
}

std::string_view usageText() {
    // help2man writes kolvia-finder's manual page from this text: the usage line becomes the synopsis, the
    // paragraph after it the description, and the indented options the page's options.
    return "Usage: kolvia-finder [--browser | --serve [PORT]]\n"
           "\n"
           "Finds Kolvia devices on the local network and updates them. With no option it opens the program's\n"
           "window; the options show the same page in a browser instead.\n"
           "\n"
           "Options:\n"
           "  --browser       show the window in a browser: Chromium, Chrome, Edge or Brave in app mode, else\n"
           "                  the default browser; the program ends when the window closes\n"
           "  --serve [PORT]  start no browser: print the page's address with its token and serve it on\n"
           "                  127.0.0.1:PORT until Ctrl-C; reach it from elsewhere through an SSH tunnel\n"
           "  -h, --help      print this help and exit\n";
}

std::string usageErrorText(std::string_view message) {
    // Every message gets the program's name in front and a pointer to --help after it.
    return fmt::format("kolvia-finder: {}\nRun 'kolvia-finder --help' for usage.\n", message);
}

}  // namespace kolvia::browser
