/*
 * Implements the console functions for Linux on POSIX file descriptors. isTerminal asks isatty
 * about each standard stream's descriptor. writeStandardError loops because write may accept only
 * part of the text. prepareConsole needs no setup and reports only whether standard error is a
 * terminal, and localTime uses the reentrant localtime_r.
 */
#include <unistd.h>

#include "core/console.h"

namespace kolvia {
namespace {

int fdOf(StandardStream stream) {
    switch (stream) {
        case StandardStream::Input:
            return STDIN_FILENO;
        case StandardStream::Output:
            return STDOUT_FILENO;
        case StandardStream::Error:
            break;
    }
    return STDERR_FILENO;
}

}  // namespace

bool isTerminal(StandardStream stream) {
    return ::isatty(fdOf(stream)) == 1;
}

void writeStandardError(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;  // nowhere else to report a broken standard error
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool prepareConsole() {
    return isTerminal(StandardStream::Error);
}

std::tm localTime(std::time_t now) {
    std::tm local{};
    ::localtime_r(&now, &local);
    return local;
}

}  // namespace kolvia
