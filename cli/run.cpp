#include <algorithm>
#include <ostream>

#include <fmt/ostream.h>

#include "cli/command.h"

namespace kolvia::cli {
namespace {

constexpr std::string_view program = "kolvia-finder-cli";

bool isHelp(std::string_view arg) { return arg == "--help" || arg == "-h"; }

void printUsage(std::ostream& out) {
    fmt::print(out, "Usage: {} COMMAND [ARGS] [--json]\n\nFinds Kolvia devices on the local network.\n\nCommands:\n",
               program);
    for (const Command& command : commands()) {
        const std::string synopsis = fmt::format("{} {}", command.name, command.arguments);
        fmt::print(out, "  {:<34} {}\n", synopsis, command.summary);
    }
    fmt::print(out, "\nRun '{} COMMAND --help' for a command's options.\n", program);
}

void printCommandUsage(std::ostream& out, const Command& command) {
    fmt::print(out, "Usage: {} {}{}{}\n\n{}\n", program, command.name,
               command.arguments.empty() ? "" : " ", command.arguments, command.summary);
    if (command.takesJson) fmt::print(out, "\nOptions:\n  --json   print the result as JSON\n");
}

int usageError(std::ostream& err, std::string_view message) {
    fmt::print(err, "{}: {}\nRun '{} --help' for usage.\n", program, message, program);
    return exitUsage;
}

}  // namespace

int run(app::App& app, const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
        std::function<void()> finishProgress) {
    if (argv.empty()) {
        printUsage(err);
        return exitUsage;
    }
    if (isHelp(argv.front())) {
        printUsage(out);
        return exitOk;
    }
    const auto& table = commands();
    const auto command = std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == argv.front(); });
    if (command == table.end()) return usageError(err, fmt::format("unknown command '{}'", argv.front()));

    Invocation call{app, {}, false, out, err, std::move(finishProgress)};
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        if (isHelp(arg)) {
            printCommandUsage(out, *command);
            return exitOk;
        }
        if (arg == "--json" && command->takesJson) {
            call.json = true;
        } else if (arg.size() > 1 && arg.front() == '-' && arg != "--") {
            return usageError(err, fmt::format("{}: unknown option '{}'", command->name, arg));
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
    fmt::print(call.err, "{}\n", error.message());
    return exitFailed;
}

void printTable(std::ostream& out, const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths(header.size());
    for (std::size_t c = 0; c < header.size(); ++c) widths[c] = header[c].size();
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < row.size() && c < widths.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    }
    auto printRow = [&](const std::vector<std::string>& cells) {
        std::string line;
        for (std::size_t c = 0; c < cells.size(); ++c) {
            line += cells[c];
            if (c + 1 < cells.size()) line += std::string(widths[c] - cells[c].size() + 2, ' ');
        }
        out << line << '\n';
    };
    printRow(header);
    for (const auto& row : rows) printRow(row);
}

}  // namespace kolvia::cli
