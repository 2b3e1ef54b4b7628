/*
 * Copies argv after the program's name, bytes unchanged.
 */
#include "cli/arguments.h"

namespace kolvia::cli {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
    // argc 0: no name to skip.
    if (argc < 1) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace kolvia::cli
