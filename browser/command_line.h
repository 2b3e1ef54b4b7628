#pragma once
// kolvia-finder's command line: no option opens the program's own window; --browser shows the page in a browser
// window; --serve [PORT] only serves it, for a browser elsewhere (through an SSH tunnel).

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kolvia::browser {

enum class Mode { Window, Browser, Serve, Help };

struct CommandLine {
    Mode mode = Mode::Window;
    std::optional<int> port;  // --serve PORT
};

Result<CommandLine> parseCommandLine(std::span<const std::string_view> args);

// What --help prints.
std::string_view usageText();

// What a wrong command line prints on standard error, before the program exits with status 2.
std::string usageErrorText(std::string_view message);

}  // namespace kolvia::browser
