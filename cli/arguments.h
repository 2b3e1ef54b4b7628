#pragma once
// The command line's arguments as UTF-8 texts, the program's name left out.

#include <string>
#include <vector>

namespace kolvia::cli {

// On Linux argv as it is; on Windows the wide command line that the system keeps, converted from UTF-16, since
// argv holds the arguments in the ANSI code page, where characters outside it are lost.
std::vector<std::string> commandLineArguments(int argc, char** argv);

}  // namespace kolvia::cli
