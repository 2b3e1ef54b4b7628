/*
 * Gives each thread its own 64-bit Mersenne Twister, seeded on first use from eight secure random
 * bytes, or from std::random_device when the secure source fails.
 */
#include "core/random.h"

#include <array>
#include <random>

namespace kolvia {

std::uint64_t randomNumber() {
    thread_local std::mt19937_64 generator = [] {
        std::array<unsigned char, sizeof(std::uint64_t)> seed{};
        std::uint64_t value = 0;
        if (secureRandomBytes(seed)) {
            for (const unsigned char b : seed) value = value << 8 | b;
        } else {
            value = std::random_device{}();
        }
        return std::mt19937_64(value);
    }();
    return generator();
}

}  // namespace kolvia
