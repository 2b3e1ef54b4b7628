/*
 * Raises SIGINT in this very process, so Ctrl-C can always be pressed here.
 */
#include <csignal>

#include "tests/support/ctrl_c.h"

namespace kolvia::test {

void pressCtrlC() {
    std::raise(SIGINT);
}

bool canPressCtrlC() {
    return true;
}

}  // namespace kolvia::test
