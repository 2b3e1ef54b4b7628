// Linux: a uniquely named file beside the target, fsync, rename, fsync of the directory.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include "cli/atomic_file.h"
#include "core/system_error.h"

namespace kolvia::cli {
namespace {

constexpr int maxNameAttempts = 16;

// Owns a descriptor and, until it is released, the temporary file's name.
class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    // A new file named like ".<name>.<random>.tmp" beside target, created with mode 0666 so that the umask
    // decides its permissions as for any file the user creates.
    Status create(const std::filesystem::path& target) {
        std::random_device seed;
        std::mt19937_64 random(seed());
        for (int attempt = 0; attempt < maxNameAttempts; ++attempt) {
            const std::string name = fmt::format(".{}.{:016x}.tmp", target.filename().string(), random());
            const std::filesystem::path candidate = target.parent_path() / name;
            fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) {
                path_ = candidate.string();
                return {};
            }
            if (errno != EEXIST)
                return std::unexpected(systemError(fmt::format("create {}", candidate.string()), errno));
        }
        return fail("create a temporary file beside {}: every name tried exists", target.string());
    }

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

    Status closeFd() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) return std::unexpected(systemError(fmt::format("close {}", path_), errno));
        return {};
    }
    // After a successful rename the name belongs to the target.
    void release() { path_.clear(); }

private:
    int fd_ = -1;
    std::string path_;
};

Status writeAll(int fd, std::string_view contents, const std::string& path) {
    while (!contents.empty()) {
        const ssize_t n = ::write(fd, contents.data(), contents.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(systemError(fmt::format("write {}", path), errno));
        }
        contents.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// A file that is replaced keeps the permissions the user gave it.
Status keepPermissionsOf(const std::string& target, const TemporaryFile& file) {
    struct stat existing {};
    if (::stat(target.c_str(), &existing) != 0 || !S_ISREG(existing.st_mode)) return {};
    if (::fchmod(file.fd(), existing.st_mode & 07777) != 0) {
        return std::unexpected(systemError(fmt::format("chmod {}", file.path()), errno));
    }
    return {};
}

// Makes the rename itself durable; a file system that cannot sync a directory loses nothing but that guarantee.
void syncDirectory(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

Status replaceFile(const std::string& path, std::string_view contents) {
    std::filesystem::path target(path);
    if (target.filename().empty()) return fail("{} names a directory, not a file", path);
    if (target.parent_path().empty()) target = std::filesystem::path(".") / target;

    TemporaryFile file;
    TRY(file.create(target));
    TRY(keepPermissionsOf(path, file));
    TRY(writeAll(file.fd(), contents, file.path()));
    if (::fsync(file.fd()) != 0) return std::unexpected(systemError(fmt::format("fsync {}", file.path()), errno));
    TRY(file.closeFd());
    if (::rename(file.path().c_str(), path.c_str()) != 0) {
        return std::unexpected(systemError(fmt::format("rename {} {}", file.path(), path), errno));
    }
    file.release();
    syncDirectory(target.parent_path());
    return {};
}

}  // namespace kolvia::cli
