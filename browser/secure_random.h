#pragma once
#include <cstddef>
#include <span>

#include "core/error.h"

namespace kolvia::browser {

// Fills out from the operating system's cryptographically secure source (secure_random_<os>.cpp).
Status secureRandom(std::span<std::byte> out);

}  // namespace kolvia::browser
