/*
 * Compiles the pattern with RE2 on every call, throwing if it is invalid, and checks that the
 * pattern matches all of text.
 */
#include "tests/support/regex_matcher.h"

#include <re2/re2.h>

#include <stdexcept>

namespace kolvia::test {

bool fullMatch(std::string_view text, std::string_view pattern) {
    const RE2 compiled(re2::StringPiece(pattern.data(), pattern.size()), RE2::Quiet);
    if (!compiled.ok()) throw std::invalid_argument("bad regular expression in a test: " + compiled.error());
    return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), compiled);
}

}  // namespace kolvia::test
