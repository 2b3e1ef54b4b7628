/*
 * Reads permission bits through stat, and sets the umask while a ScopedUmask lives.
 */
#include <sys/stat.h>

#include "tests/support/file_modes.h"

namespace kolvia::test {

std::optional<unsigned> permissionBits(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_mode & 0777;
}

// umask returns the previous mask, which the destructor puts back.
ScopedUmask::ScopedUmask(unsigned mask) : old_(::umask(static_cast<mode_t>(mask))) {}

ScopedUmask::~ScopedUmask() {
    ::umask(static_cast<mode_t>(old_));
}

}  // namespace kolvia::test
