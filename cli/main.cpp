// kolvia-finder-cli: the operations of the page, from a terminal.
#include <unistd.h>

#include <iostream>

#include "app/app.h"
#include "cli/command.h"
#include "cli/progress_sink.h"
#include "core/limits.h"

int main(int argc, char** argv) {
    kolvia::raiseOpenFileLimit();
    auto app = kolvia::app::NewApp();
    auto sink = std::make_shared<kolvia::cli::ProgressSink>(std::cerr);
    app->startup(kolvia::withEventSink(kolvia::Context::background(), sink));
    const std::vector<std::string> args(argv + 1, argv + argc);
    const kolvia::cli::Terminal terminal{.in = &std::cin,
                                         .interactive = isatty(STDIN_FILENO) == 1 && isatty(STDERR_FILENO) == 1};
    const int status = kolvia::cli::run(
        *app, args, std::cout, std::cerr, [&] { sink->finish(); }, terminal);
    sink->finish();
    return status;
}
