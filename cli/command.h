#pragma once
// The subcommands of kolvia-finder-cli. Each calls the same App operation that the page calls.

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"

namespace kolvia::cli {

// Exit statuses.
inline constexpr int exitOk = 0;
inline constexpr int exitFailed = 1;  // the operation failed
inline constexpr int exitUsage = 2;   // the command line was wrong

struct Invocation {
    app::App& app;
    std::vector<std::string> args;  // positional arguments, flags removed
    bool json = false;              // --json: print exactly what the bridge would send
    std::ostream& out;
    std::ostream& err;
    // Ends the progress bar's line on the terminal, if one is drawn; output that follows starts on a new line.
    std::function<void()> finishProgress = [] {};
};

struct Command {
    std::string_view name;
    std::string_view arguments;  // e.g. "CIDR"
    std::string_view summary;
    std::size_t minArgs = 0;
    std::size_t maxArgs = 0;
    bool takesJson = true;
    std::function<int(Invocation&)> run;
};

// Every subcommand, in the order `--help` lists them.
const std::vector<Command>& commands();

// Parses argv and runs the chosen subcommand; returns the exit status.
int run(app::App& app, const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
        std::function<void()> finishProgress = [] {});

// Prints the operation's error message and returns exitFailed.
int reportFailure(Invocation& call, const Error& error);

// Prints rows as aligned columns under a header.
void printTable(std::ostream& out, const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows);

}  // namespace kolvia::cli
