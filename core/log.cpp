#include "core/log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "core/utf8.h"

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

// One character of a message as the line shows it.
void appendShown(std::string& out, std::string_view sequence, char32_t rune) {
    switch (rune) {
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            break;
    }
    if (isPrintableRune(rune))
        out += sequence;
    else if (rune < 0x80)
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(rune));
    else
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
}

}  // namespace

std::string logSafeText(std::string_view message) {
    std::string out;
    std::size_t shown = 0;  // bytes of message that made it into out
    while (shown < message.size()) {
        const std::string_view rest = message.substr(shown);
        const std::size_t before = out.size();
        char32_t rune = 0;
        std::size_t length = decodeUtf8(rest, rune);
        if (length == 0) {
            out += "\uFFFD";
            length = 1;
        } else {
            appendShown(out, rest.substr(0, length), rune);
        }
        if (out.size() > maxLogMessageBytes) {
            out.resize(before);
            break;
        }
        shown += length;
    }
    if (shown < message.size()) out += fmt::format("\u2026 ({} more bytes)", message.size() - shown);
    return out;
}

std::string formatLogLine(std::string_view message) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    return fmt::format("{} {}", stamp, logSafeText(message));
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
