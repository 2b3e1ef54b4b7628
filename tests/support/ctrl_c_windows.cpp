#include <windows.h>

#include "tests/support/ctrl_c.h"

namespace kolvia::test {

void pressCtrlC() {
    static const bool console = [] {
        ::AllocConsole();
        // A process may have been started with Ctrl-C ignored; the handlers under test must see it.
        ::SetConsoleCtrlHandler(nullptr, FALSE);
        return true;
    }();
    (void)console;
    ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
}

bool canPressCtrlC() {
    return false;
}

}  // namespace kolvia::test
