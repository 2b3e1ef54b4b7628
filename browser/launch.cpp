#include "browser/launch.h"

namespace kolvia::browser {

std::vector<std::string> appWindowArguments(const std::string& url, const std::string& profileDir) {
    return {
        "--app=" + url,
        "--user-data-dir=" + profileDir,
        "--window-size=640,720",
        // The profile is the program's, not the user's: no welcome page, no question about the default browser.
        "--no-first-run",
        "--no-default-browser-check",
    };
}

}  // namespace kolvia::browser
