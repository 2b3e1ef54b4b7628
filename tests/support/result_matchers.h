#pragma once
// gMock matchers for Result<T> and Status values; failures print the error's message.
#include <gmock/gmock.h>

#include "core/error.h"

namespace kolvia::test {

// The result holds a value.
MATCHER(IsOk, "succeeds") {
    if (arg) return true;
    *result_listener << "failed with " << ::testing::PrintToString(arg.error().message());
    return false;
}

// The result failed with an error that carries `code` somewhere in its chain (through any prefixes).
MATCHER_P(ErrorIs, code, "fails with an error of code " + ::testing::PrintToString(static_cast<int>(code))) {
    if (arg) {
        *result_listener << "succeeded";
        return false;
    }
    *result_listener << "failed with " << ::testing::PrintToString(arg.error().message());
    return ::kolvia::is(arg.error(), code);
}

// The result failed and its whole message matches `matcher` (a string or a matcher such as HasSubstr).
MATCHER_P(ErrorMessage, matcher, "fails with a message that " + ::testing::DescribeMatcher<std::string>(matcher)) {
    if (arg) {
        *result_listener << "succeeded";
        return false;
    }
    return ::testing::ExplainMatchResult(matcher, arg.error().message(), result_listener);
}

}  // namespace kolvia::test
