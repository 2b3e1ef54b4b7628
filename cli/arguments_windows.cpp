/*
 * Reads the arguments from the process's wide command line, leaves out the program's name and
 * converts each from UTF-16 with fromWide.
 */
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include "cli/arguments.h"
#include "core/wide_text_windows.h"

namespace kolvia::cli {

std::vector<std::string> commandLineArguments(int, char**) {
    int count = 0;
    // argc and argv go unused; the system splits its own command line.
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    // A failed split gives no arguments.
    if (wide == nullptr) return {};
    std::vector<std::string> args;
    // Starts at 1 to skip the program's name.
    for (int i = 1; i < count; ++i) args.push_back(fromWide(wide[i]));
    ::LocalFree(wide);
    return args;
}

}  // namespace kolvia::cli
