#pragma once
// Presses Ctrl-C for this process, as a user at its terminal or console would: SIGINT on Linux, a console control
// event on Windows (the test process gets a console of its own first, as it runs without one under ctest).

namespace kolvia::test {

void pressCtrlC();

// False where pressCtrlC cannot reach the process: Wine delivers no console control events to a test process that
// runs without a terminal, as under ctest.
bool canPressCtrlC();

}  // namespace kolvia::test
