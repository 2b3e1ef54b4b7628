/*
 * Writes log lines to standard error, each stamped with local time and made safe by logSafeText,
 * which escapes control characters, replaces invalid UTF-8 and caps the text at
 * maxLogMessageBytes. logLine formats the line outside the lock and then writes under outputMutex,
 * which also guards the test hook, so writes from different threads are serialized and the hook is
 * never swapped during a write.
 */
#include "core/log.h"

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "core/console.h"
#include "core/utf8.h"

namespace kolvia {
namespace {

std::mutex outputMutex;
std::function<void(std::string_view)> testOutput;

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
        // A character that would push the text past the cap is taken back whole, so the cut never
        // splits a UTF-8 sequence or an escape.
        if (out.size() > maxLogMessageBytes) {
            out.resize(before);
            break;
        }
        shown += length;
    }
    // The suffix counts the bytes of the original message that were left out, not their escaped
    // length.
    if (shown < message.size()) out += fmt::format("\u2026 ({} more bytes)", message.size() - shown);
    return out;
}

std::string formatLogLine(std::string_view message) {
    const std::time_t now = std::time(nullptr);
    const std::tm local = localTime(now);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    return fmt::format("{} {}", stamp, logSafeText(message));
}

void logLine(std::string_view message) {
    std::string line = formatLogLine(message);
    std::lock_guard lock(outputMutex);
    // The test hook receives the line without the newline that standard error gets.
    if (testOutput) {
        testOutput(line);
        return;
    }
    line += '\n';
    writeStandardError(line);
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
