/*
 * Finds kolvia-finder-browser relative to this program's own path and replaces the process with
 * it; every failure just returns.
 */
#include <unistd.h>

#include <filesystem>

#include "shell/browser_program.h"

namespace kolvia::shell {

void execBrowserProgram(char** argv) {
    namespace fs = std::filesystem;
    std::error_code error;
    // /proc/self/exe names the running binary however it was started; when it is unreadable,
    // nothing is tried.
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return;
    const fs::path dir = self.parent_path();
    for (const fs::path& candidate :
         {dir / "kolvia-finder-browser", dir / "../libexec/kolvia-finder/kolvia-finder-browser"}) {
        if (::access(candidate.c_str(), X_OK) != 0) continue;
        const std::string program = candidate.lexically_normal().string();
        // A successful execv never returns; otherwise the loop goes on to the next candidate.
        argv[0] = const_cast<char*>(program.c_str());
        ::execv(program.c_str(), argv);
    }
}

}  // namespace kolvia::shell
