#include "core/log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

namespace kolvia {
namespace {

std::mutex outputMutex;
std::function<void(std::string_view)> testOutput;

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) return;  // nowhere else to report a broken standard error
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string formatLogLine(std::string_view message) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    return fmt::format("{} {}", stamp, message);
}

void logLine(std::string_view message) {
    std::string line = formatLogLine(message);
    std::lock_guard lock(outputMutex);
    if (testOutput) {
        testOutput(line);
        return;
    }
    line += '\n';
    writeAll(STDERR_FILENO, line);
}

void fatal(std::string_view message) {
    logLine(message);
    std::exit(1);
}

void setLogOutputForTesting(std::function<void(std::string_view)> output) {
    std::lock_guard lock(outputMutex);
    testOutput = std::move(output);
}

}  // namespace kolvia
