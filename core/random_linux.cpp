/*
 * Fills a buffer from getrandom, looping because a call may return fewer bytes than were asked
 * for.
 */
#include <sys/random.h>

#include <cerrno>

#include "core/random.h"
#include "core/system_error.h"

namespace kolvia {

Status secureRandomBytes(std::span<unsigned char> bytes) {
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            // A call interrupted by a signal is retried rather than reported.
            if (errno == EINTR) continue;
            return std::unexpected(systemError("getrandom", errno));
        }
        got += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace kolvia
