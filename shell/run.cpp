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

// A failed run ends the process the way a window closed under running operations does (see runWindow): at
// once, so that nothing still running meets App or the program's globals torn down under it.
[[noreturn]] void endNow(int status) {
    ::_exit(status);
}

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
    if (auto end = runWindow(options, *app); !end) {
        logLine(end.error().message());
        endNow(1);
    }
    return 0;
}

}  // namespace kolvia::shell
