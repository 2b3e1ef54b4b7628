#include "releases/sha256.h"

#include <fmt/format.h>
#include <gcrypt.h>

#include <vector>

#include "core/files.h"

namespace kolvia::releases {
namespace {

constexpr std::size_t fileChunkSize = 1 << 20;

// libgcrypt wants to be initialised once, before its first use, by whoever uses it first (libssh does the same).
bool libraryReady() {
    static const bool ready = [] {
        if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    return ready;
}

}  // namespace

struct Sha256::State {
    gcry_md_hd_t handle = nullptr;
    ~State() {
        if (handle != nullptr) gcry_md_close(handle);
    }
};

// A failure of libgcrypt is kept and reported once, by finishHex, so that feeding the bytes stays a plain call.
Sha256::Sha256() : state_(std::make_unique<State>()) {
    failed_ = !libraryReady() || gcry_md_open(&state_->handle, GCRY_MD_SHA256, 0) != 0;
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    if (failed_ || bytes.empty()) return;
    gcry_md_write(state_->handle, bytes.data(), bytes.size());
}

Result<std::string> Sha256::finishHex() {
    const unsigned char* digest = failed_ ? nullptr : gcry_md_read(state_->handle, GCRY_MD_SHA256);
    if (digest == nullptr) {
        failed_ = true;
        return fail("computing SHA-256 failed");
    }
    const unsigned int length = gcry_md_get_algo_dlen(GCRY_MD_SHA256);
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

Result<std::string> sha256OfFile(const Context& ctx, const std::string& path) {
    files::File file = TRY(files::openForReading(path));
    Sha256 digest;
    std::vector<char> buffer(fileChunkSize);
    for (;;) {
        TRY(ctx.check());
        const std::size_t n = TRY(file.read(buffer));
        if (n == 0) break;
        digest.update(std::string_view(buffer.data(), n));
    }
    return digest.finishHex();
}

}  // namespace kolvia::releases
