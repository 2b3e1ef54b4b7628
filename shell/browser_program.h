#pragma once

namespace kolvia::shell {

// Replaces this process with kolvia-finder-browser, passing argv on: the page's program then carries no GTK
// and WebKit, whose libraries alone would hold some 40 MiB of its memory. It is looked for beside this program
// (the build tree) and in ../libexec/kolvia-finder (an installed program). Returns only when it cannot be run.
void execBrowserProgram(char** argv);

}  // namespace kolvia::shell
