/*
 * Parses the command line against the command table and runs the chosen command. run looks up the
 * first argument as a command and then walks the rest: --help prints usage, --json sets the flag
 * for commands that take it, and words starting with "-" go through takeOption into call.options.
 * Anything else is a positional argument, and the count of positionals is checked against the
 * command's bounds before its run is called. The file also holds the shared helpers for failure
 * reports, usage errors and printTable, which cleans control characters from cells and pads the
 * columns.
 */
#include <fmt/ostream.h>

#include <algorithm>
#include <ostream>

#include "cli/command.h"
#include "core/log.h"

namespace kolvia::cli {
namespace {

constexpr std::string_view program = "kolvia-finder-cli";

bool isHelp(std::string_view arg) {
    return arg == "--help" || arg == "-h";
}

void printUsage(std::ostream& out) {
    fmt::print(out, "Usage: {} COMMAND [ARGS] [--json]\n\nFinds Kolvia devices on the local network.\n\nCommands:\n",
               program);
    for (const Command& command : commands()) {
        const std::string synopsis = fmt::format("{} {}", command.name, command.arguments);
        fmt::print(out, "  {:<34} {}\n", synopsis, command.summary);
    }
    fmt::print(out, "\nRun '{} COMMAND --help' for a command's options.\n", program);
}

std::string optionSynopsis(const Option& option) {
    switch (option.takes) {
        case Option::Takes::Nothing:
            return std::string(option.name);
        case Option::Takes::Value:
            return fmt::format("{} {}", option.name, option.value);
        case Option::Takes::OptionalValue:
            return fmt::format("{}[={}]", option.name, option.value);
    }
    // Reached only for a value outside the enum's three cases.
    return std::string(option.name);
}

void printCommandUsage(std::ostream& out, const Command& command) {
    fmt::print(out, "Usage: {} {}{}{}\n\n{}\n", program, command.name, command.arguments.empty() ? "" : " ",
               command.arguments, command.summary);
    // The options section is left out when the command has no options and takes no --json.
    if (!command.takesJson && command.options.empty()) return;
    fmt::print(out, "\nOptions:\n");
    for (const Option& option : command.options)
        fmt::print(out, "  {:<18} {}\n", optionSynopsis(option), option.summary);
    if (command.takesJson) fmt::print(out, "  {:<18} {}\n", "--json", "print the result as JSON");
}

int usageError(std::ostream& err, std::string_view message) {
    fmt::print(err, "{}: {}\nRun '{} --help' for usage.\n", program, message, program);
    return exitUsage;
}

const Option* findOption(const Command& command, std::string_view name) {
    const auto it =
        std::find_if(command.options.begin(), command.options.end(), [&](const Option& o) { return o.name == name; });
    return it == command.options.end() ? nullptr : &*it;
}

// Reads the option at argv[i] (and its value, which may be the next argument); advances i past what it used.
// Returns an empty text, or the usage error's message.
std::string takeOption(const Command& command, const std::vector<std::string>& argv, std::size_t& i, Invocation& call) {
    const std::string& arg = argv[i];
    const std::size_t eq = arg.find('=');
    const std::string_view name = std::string_view(arg).substr(0, eq);
    const Option* option = findOption(command, name);
    if (option == nullptr) return fmt::format("{}: unknown option '{}'", command.name, name);
    if (call.options.contains(name)) return fmt::format("{}: {} given twice", command.name, name);

    std::string value;
    switch (option->takes) {
        case Option::Takes::Nothing:
            if (eq != std::string::npos) return fmt::format("{}: {} takes no value", command.name, name);
            break;
        case Option::Takes::Value:
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
            } else if (i + 1 < argv.size() && !argv[i + 1].starts_with("--")) {
                value = argv[++i];
            }
            if (value.empty()) return fmt::format("{}: {} needs a {}", command.name, name, option->value);
            break;
        case Option::Takes::OptionalValue:
            if (eq != std::string::npos) value = arg.substr(eq + 1);
            break;
    }
    call.options.emplace(std::string(name), std::move(value));
    return {};
}

// Terminal columns of a UTF-8 text, counting each character as one (UTF-8 continuation bytes take none).
std::size_t columnsOf(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

// C0 controls, DEL, and the C1 controls encoded as C2 80 to C2 9F each become a single '?', so
// "\x1b[2J" is shown as "?[2J". Other bytes, including invalid UTF-8, pass unchanged.
std::string terminalText(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool c1 = byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (byte < 0x20 || byte == 0x7F || c1) {
            shown += '?';
            if (c1) ++i;
        } else {
            shown += text[i];
        }
    }
    return shown;
}

int run(app::App& app, const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
        std::function<void()> finishProgress, Terminal terminal) {
    // With no arguments at all, the usage goes to standard error and the result is a usage error.
    if (argv.empty()) {
        printUsage(err);
        return exitUsage;
    }
    if (isHelp(argv.front())) {
        printUsage(out);
        return exitOk;
    }
    const auto& table = commands();
    const auto command =
        std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == argv.front(); });
    if (command == table.end()) return usageError(err, fmt::format("unknown command '{}'", argv.front()));

    Invocation call{app, {}, false, out, err, std::move(finishProgress), {}, terminal};
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        // --help anywhere after the command prints its usage, unless an option before it was
        // already refused.
        if (isHelp(arg)) {
            printCommandUsage(out, *command);
            return exitOk;
        }
        // For a command that does not take --json, the word goes on to takeOption and is refused
        // there unless the command lists it.
        if (arg == "--json" && command->takesJson) {
            call.json = true;
        } else if (arg.size() > 1 && arg.front() == '-' && arg != "--") {
            if (std::string why = takeOption(*command, argv, i, call); !why.empty()) return usageError(err, why);
        } else {
            call.args.push_back(arg);
        }
    }
    if (call.args.size() < command->minArgs || call.args.size() > command->maxArgs) {
        return usageError(err, fmt::format("usage: {} {} {}", program, command->name, command->arguments));
    }
    return command->run(call);
}

int reportFailure(Invocation& call, const Error& error) {
    // The message goes through logSafeText before it is printed.
    fmt::print(call.err, "{}\n", logSafeText(error.message()));
    return exitFailed;
}

// Prints every error in order and returns exitFailed, even for an empty span.
int reportFailures(Invocation& call, std::span<const Error> errors) {
    for (const Error& error : errors) reportFailure(call, error);
    return exitFailed;
}

int usageError(Invocation& call, std::string_view message) {
    return usageError(call.err, message);
}

// Cells are cleaned by terminalText, but the header is not. The header's size sets the number of
// padded columns, so cells beyond it are appended without padding. The last cell is never padded,
// so lines have no trailing spaces. Columns are separated by two spaces: under a 4-column "TYPE",
// the cell "ab" gets 4 spaces after it.
void printTable(std::ostream& out, const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::vector<std::string>> shown;
    shown.reserve(rows.size() + 1);
    shown.push_back(header);
    for (const auto& row : rows) {
        std::vector<std::string> cells;
        cells.reserve(row.size());
        for (const std::string& cell : row) cells.push_back(terminalText(cell));
        shown.push_back(std::move(cells));
    }
    std::vector<std::size_t> widths(header.size());
    for (const auto& row : shown) {
        for (std::size_t c = 0; c < row.size() && c < widths.size(); ++c) {
            widths[c] = std::max(widths[c], columnsOf(row[c]));
        }
    }
    for (const auto& cells : shown) {
        std::string line;
        for (std::size_t c = 0; c < cells.size(); ++c) {
            line += cells[c];
            if (c + 1 < cells.size() && c < widths.size()) {
                line += std::string(widths[c] - columnsOf(cells[c]) + 2, ' ');
            }
        }
        out << line << '\n';
    }
}

}  // namespace kolvia::cli
