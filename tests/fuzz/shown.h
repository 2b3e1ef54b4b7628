#pragma once
// What the program does with a text from outside once it has read it: the page receives it inside JSON, the log
// writes it on a line of its own. Whatever the text holds, both must be valid UTF-8, and the log line one line
// of bounded length.
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/log.h"
#include "core/utf8.h"
#include "tests/fuzz/check.h"

namespace kolvia::fuzz {

inline bool isValidUtf8(std::string_view text) {
    return toValidUtf8(text) == text;
}

inline void checkShown(std::string_view text) {
    FUZZ_CHECK(isValidUtf8(json::dump(json::OrderedJson(std::string(text)))));
    const std::string line = logSafeText(text);
    FUZZ_CHECK(isValidUtf8(line));
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
    // The cut message is followed by "… (<n> more bytes)".
    FUZZ_CHECK(line.size() <= maxLogMessageBytes + 64);
}

}  // namespace kolvia::fuzz
