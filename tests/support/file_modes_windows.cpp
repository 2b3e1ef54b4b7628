/*
 * Windows stubs: no permission bits are ever reported, and the umask is left alone.
 */
#include "tests/support/file_modes.h"

namespace kolvia::test {

std::optional<unsigned> permissionBits(const std::string&) {
    return std::nullopt;
}

ScopedUmask::ScopedUmask(unsigned) {}

ScopedUmask::~ScopedUmask() = default;

}  // namespace kolvia::test
