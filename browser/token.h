#pragma once
// The secret that lets a page drive the program: whoever holds it may call every operation, so it is made from
// the system's secure random source and compared in constant time.

#include <string>
#include <string_view>

#include "core/error.h"

namespace kolvia::browser {

inline constexpr std::size_t tokenBytes = 32;  // 256 bits, written as 64 lower-case hexadecimal digits

Result<std::string> newToken();

// True when given equals expected. The time taken depends only on the lengths, never on where they differ.
bool sameToken(std::string_view given, std::string_view expected);

}  // namespace kolvia::browser
