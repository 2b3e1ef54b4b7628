#pragma once

typedef struct _GResource GResource;

namespace kolvia::shell {

// The windowed program from start to end: takes the page tree out of page, creates App, opens the window and
// runs it. Returns the exit status; a failure at start-up writes one fatal log line and gives 1.
int runProgram(GResource* page);

}  // namespace kolvia::shell
