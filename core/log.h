#pragma once
// Log lines: "2026/12/17 09:05:03 message" on standard error, local time, one write per line. There are no
// levels; only failures nobody else learns of are logged.
//
// A message often carries text from outside (a device's error message, a URL), so no message can break out of
// its line or look like another one: control characters are written escaped (a newline as the two characters
// \n), bytes that are no UTF-8 as U+FFFD, and a message is cut after maxLogMessageBytes.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace kolvia {

inline constexpr std::size_t maxLogMessageBytes = 1024;

void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Writes one log line and ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);

// The line as written, without the newline; exposed for tests.
std::string formatLogLine(std::string_view message);

// The message as a log line holds it: escaped, valid UTF-8, cut.
std::string logSafeText(std::string_view message);

// Tests capture log lines here instead of standard error; an empty function restores standard error.
void setLogOutputForTesting(std::function<void(std::string_view line)> output);

}  // namespace kolvia
