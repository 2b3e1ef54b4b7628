#include "shell/run.h"

#include <unistd.h>

#include "app/app.h"
#include "core/limits.h"
#include "core/log.h"
#include "shell/gtk.h"
#include "shell/page_scheme.h"
#include "shell/window.h"

namespace kolvia::shell {
namespace {

// Operations may still run on their own threads when the window closes; they are cut off with the process
// rather than waited for, and the process must not tear down what they use (App, globals) under them.
[[noreturn]] void endNow(int status) { ::_exit(status); }

}  // namespace

int runProgram(GResource* page) {
    if (page == nullptr) fatal("the page tree is missing from the program");
    g_resources_register(page);
    if (auto ok = checkPageTree(); !ok) fatal(ok.error().message());

    raiseOpenFileLimit();
    auto app = app::NewApp();
    const WindowOptions options{
        .title = "Kolvia Finder v" + std::string(app::version),
        .width = 640,
        .height = 720,
        .minWidth = 480,
        .minHeight = 400,
    };
    auto end = runWindow(options, *app);
    if (!end) {
        logLine(end.error().message());
        endNow(1);
    }
    if (end->callsInFlight > 0) endNow(0);
    return 0;
}

}  // namespace kolvia::shell
