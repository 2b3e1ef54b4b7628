#include <csignal>

#include "tests/support/ctrl_c.h"

namespace kolvia::test {

void pressCtrlC() {
    std::raise(SIGINT);
}

}  // namespace kolvia::test
