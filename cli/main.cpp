// kolvia-finder-cli: the operations of the page, from a terminal.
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
    const int status = kolvia::cli::run(*app, args, std::cout, std::cerr, [&] { sink->finish(); });
    sink->finish();
    return status;
}
