#pragma once
// The subcommands of kolvia-finder-cli. Each calls the same App operation that the page calls.

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"

namespace kolvia::cli {

// Exit statuses.
inline constexpr int exitOk = 0;
inline constexpr int exitFailed = 1;  // the operation failed
inline constexpr int exitUsage = 2;   // the command line was wrong

// For Command::maxArgs: any number of arguments.
inline constexpr std::size_t manyArgs = std::numeric_limits<std::size_t>::max();

// An option a command takes besides --json.
struct Option {
    enum class Takes {
        Nothing,        // a flag: --csv
        Value,          // --save FILE or --save=FILE
        OptionalValue,  // --wait or --wait=DURATION; the value only in the second form
    };
    std::string_view name;  // with the dashes: "--save"
    Takes takes = Takes::Nothing;
    std::string_view value;  // what the value is, for the help text: "FILE"
    std::string_view summary;
};

// What the command line knows of its terminal; main() fills it in from the process, tests choose.
struct Terminal {
    std::istream* in = nullptr;  // where answers to questions come from; nullptr when none can be asked
    bool interactive = false;    // standard input and standard error are a terminal: questions, live progress
};

struct Invocation {
    app::App& app;
    std::vector<std::string> args;  // positional arguments, options removed
    bool json = false;              // --json: print exactly what the bridge would send
    std::ostream& out;
    std::ostream& err;
    // Ends the progress bar's line on the terminal, if one is drawn; output that follows starts on a new line.
    std::function<void()> finishProgress = [] {};
    // The options given, by name with dashes; a flag, or an optional value not given, maps to an empty text.
    std::map<std::string, std::string, std::less<>> options;
    Terminal terminal = {};

    bool has(std::string_view option) const { return options.contains(option); }
    // The option's value; empty when it was not given.
    std::string value(std::string_view option) const {
        const auto it = options.find(option);
        return it == options.end() ? std::string() : it->second;
    }
};

struct Command {
    std::string_view name;
    std::string_view arguments;  // e.g. "CIDR"
    std::string_view summary;
    std::size_t minArgs = 0;
    std::size_t maxArgs = 0;
    bool takesJson = true;
    std::function<int(Invocation&)> run;
    std::vector<Option> options = {};
};

// Every subcommand, in the order `--help` lists them.
const std::vector<Command>& commands();

// Parses argv and runs the chosen subcommand; returns the exit status.
int run(
    app::App& app, const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
    std::function<void()> finishProgress = [] {}, Terminal terminal = {});

// Prints the operation's error message and returns exitFailed. The message often carries a device's or a server's
// own text, so it is written as a log line holds it: on one line, control characters escaped.
int reportFailure(Invocation& call, const Error& error);

// Prints each error as reportFailure does, one line each, and returns exitFailed.
int reportFailures(Invocation& call, std::span<const Error> errors);

// Prints a usage error (options that do not go together, say) and returns exitUsage.
int usageError(Invocation& call, std::string_view message);

// Texts from devices and servers as a terminal may show them: control characters (C0, DEL, and C1 written as
// UTF-8) could move the cursor or rewrite the terminal's title, so each is shown as '?'.
std::string terminalText(std::string_view text);

// Prints rows as aligned columns under a header.
void printTable(std::ostream& out, const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows);

}  // namespace kolvia::cli
