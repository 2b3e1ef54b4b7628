/*
 * Speaks to the user through the terminal's standard streams, flushing each write at once. A
 * start-up failure is reported only through fatal's log line, and no other channel is used.
 */
#include <cstdio>
#include <string>

#include "browser/user_output.h"
#include "core/log.h"

namespace kolvia::browser {

void prepareServeConsole() {
    // The terminal it was started from is its console.
}

void printForUser(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void tellUser(std::string_view text, UserStream stream) {
    std::FILE* out = stream == UserStream::Output ? stdout : stderr;
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

// On Linux standard error is the terminal, so no message box is needed.
void startFailed(std::string_view message) {
    fatal(message);
}

}  // namespace kolvia::browser
