#pragma once
// POSIX permission bits where the file system has them. Linux files carry a mode and new ones are shaped by the
// umask; Windows files carry access control lists instead, which the tests leave to the system.

#include <optional>
#include <string>

namespace kolvia::test {

// The permission bits of the file at path (mode & 0777); nullopt where files have no such bits, or on failure.
std::optional<unsigned> permissionBits(const std::string& path);

// Sets the umask for the life of the object (nothing on Windows).
class ScopedUmask {
public:
    explicit ScopedUmask(unsigned mask);
    ~ScopedUmask();
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    unsigned old_ = 0;
};

}  // namespace kolvia::test
