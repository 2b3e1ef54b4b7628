#pragma once
// Random numbers: from the system's cryptographically secure source where they must not be guessed (multipart
// boundaries), and from a seeded generator where they only need to differ (request ids, temporary file names).

#include <cstdint>
#include <span>

#include "core/error.h"

namespace kolvia {

// Fills bytes from the system's secure source (getrandom on Linux, BCryptGenRandom on Windows).
// Error: "<call>: <reason>".
Status secureRandomBytes(std::span<unsigned char> bytes);

// A number from this thread's generator, seeded once from the secure source.
std::uint64_t randomNumber();

}  // namespace kolvia
