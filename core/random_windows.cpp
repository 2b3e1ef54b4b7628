/*
 * Fills a buffer from the system's preferred generator through BCryptGenRandom, in chunks of at
 * most 2^30 bytes so that each length fits the ULONG the call takes.
 */
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>

#include "core/random.h"
#include "core/wide_text_windows.h"

namespace kolvia {

Status secureRandomBytes(std::span<unsigned char> bytes) {
    while (!bytes.empty()) {
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
        const NTSTATUS status = ::BCryptGenRandom(nullptr, bytes.data(), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        // Negative NTSTATUS values are failures.
        if (status < 0) return std::unexpected(windowsError("BCryptGenRandom", static_cast<unsigned long>(status)));
        bytes = bytes.subspan(chunk);
    }
    return {};
}

}  // namespace kolvia
