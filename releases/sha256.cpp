#include "releases/sha256.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/system_error.h"

namespace kolvia::releases {
namespace {

constexpr std::size_t fileChunkSize = 1 << 20;

struct ContextDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

struct FileCloser {
    int fd = -1;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

struct Sha256::State {
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> ctx{EVP_MD_CTX_new()};
};

// A failure of OpenSSL is kept and reported once, by finishHex, so that feeding the bytes stays a plain call.
Sha256::Sha256() : state_(std::make_unique<State>()) {
    failed_ = !state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    if (failed_ || bytes.empty()) return;
    failed_ = EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) != 1;
}

Result<std::string> Sha256::finishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (failed_ || EVP_DigestFinal_ex(state_->ctx.get(), digest, &length) != 1) {
        failed_ = true;
        return fail("computing SHA-256 failed");
    }
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

Result<std::string> sha256OfFile(const Context& ctx, const std::string& path) {
    FileCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return std::unexpected(systemError(fmt::format("open {}", path), errno));
    Sha256 digest;
    std::vector<char> buffer(fileChunkSize);
    for (;;) {
        TRY(ctx.check());
        const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(systemError(fmt::format("read {}", path), errno));
        }
        if (n == 0) break;
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    return digest.finishHex();
}

}  // namespace kolvia::releases
