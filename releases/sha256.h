#pragma once
// SHA-256 digests of release files, computed as the bytes stream past. The only file that includes libgcrypt.

#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace kolvia::releases {

// The number of hexadecimal digits of a SHA-256 digest.
inline constexpr std::size_t sha256HexLength = 64;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The digest of everything given to update, as 64 lower-case hexadecimal digits. Call once.
    // Error: "computing SHA-256 failed" when libgcrypt failed (out of memory, or a library without SHA-256).
    Result<std::string> finishHex();

private:
    struct State;
    std::unique_ptr<State> state_;
    bool failed_ = false;
};

// The digest of the file at path, read in chunks; stops with the context's error when ctx ends.
// Errors: the file system's ("open <path>: ...", "read <path>: ..."), the context's.
Result<std::string> sha256OfFile(const Context& ctx, const std::string& path);

}  // namespace kolvia::releases
