/*
 * Fills the whole span from getrandom, calling it as often as needed until every byte is written.
 */
#include <sys/random.h>

#include <cerrno>

#include "browser/secure_random.h"
#include "core/system_error.h"

namespace kolvia::browser {

Status secureRandom(std::span<std::byte> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0) {
            // A signal interrupted the call, so it is simply asked again.
            if (errno == EINTR) continue;
            return std::unexpected(systemError("getrandom", errno));
        }
        got += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace kolvia::browser
