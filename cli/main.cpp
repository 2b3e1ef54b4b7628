// kolvia-finder-cli: the operations of the page, from a terminal.
#include <iostream>

#include "app/app.h"
#include "cli/arguments.h"
#include "cli/command.h"
#include "cli/progress_sink.h"
#include "core/console.h"
#include "core/limits.h"

// prepareConsole's answer decides both whether the progress bar is drawn and whether standard
// input counts as interactive. run gets sink->finish so that a command can end the bar's line
// before it prints.
int main(int argc, char** argv) {
    const bool liveProgress = kolvia::prepareConsole();
    kolvia::raiseOpenFileLimit();
    auto app = kolvia::app::NewApp();
    auto sink = std::make_shared<kolvia::cli::ProgressSink>(std::cerr, liveProgress);
    app->startup(kolvia::withEventSink(kolvia::Context::background(), sink));
    const std::vector<std::string> args = kolvia::cli::commandLineArguments(argc, argv);
    const kolvia::cli::Terminal terminal{
        .in = &std::cin,
        .interactive = kolvia::isTerminal(kolvia::StandardStream::Input) && liveProgress,
    };
    const int status = kolvia::cli::run(
        *app, args, std::cout, std::cerr, [&] { sink->finish(); }, terminal);
    // Called again after run in case a bar is still on screen; with no bar drawn it writes
    // nothing.
    sink->finish();
    return status;
}
