/*
 * Implements the file layer on POSIX calls: File keeps a descriptor in its integer handle and
 * closes it when destroyed or overwritten, and each failure becomes an Error naming the call and
 * path through systemError. Reads and writes are repeated when a signal interrupts them, and files
 * opened here carry O_CLOEXEC so child processes do not inherit them.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/files.h"
#include "core/system_error.h"

namespace kolvia::files {
namespace {

int fdOf(std::intptr_t handle) {
    return static_cast<int>(handle);
}

Error pathError(std::string_view call, std::string_view path, int err) {
    return systemError(fmt::format("{} {}", call, path), err);
}

}  // namespace

// The moved-from File is left with handle -1, so its destructor closes nothing.
File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (isOpen()) ::close(fdOf(handle_));
        handle_ = std::exchange(other.handle_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

File::~File() {
    if (isOpen()) ::close(fdOf(handle_));
}

bool File::isOpen() const {
    return handle_ >= 0;
}

Result<std::int64_t> File::size() const {
    struct stat st {};
    if (::fstat(fdOf(handle_), &st) != 0) return std::unexpected(pathError("stat", path_, errno));
    return static_cast<std::int64_t>(st.st_size);
}

// EINTR means a signal came before any byte was read, so the call is repeated; a return of 0
// passes through as end of file.
Result<std::size_t> File::read(std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::read(fdOf(handle_), buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(pathError("read", path_, errno));
    }
}

// write may take fewer bytes than asked; the loop drops what was written and sends the rest, so 10
// bytes written as 6 and then 4 take two calls.
Status File::writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fdOf(handle_), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(pathError("write", path_, errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status File::sync() {
    if (::fsync(fdOf(handle_)) != 0) return std::unexpected(pathError("fsync", path_, errno));
    return {};
}

// The handle is set to -1 before closing, so the destructor will not close the descriptor again
// even when close reports an error.
Status File::close() {
    const int fd = fdOf(std::exchange(handle_, -1));
    if (::close(fd) != 0) return std::unexpected(pathError("close", path_, errno));
    return {};
}

Result<File> openForReading(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(pathError("open", path, errno));
    return File(fd, path);
}

// O_EXCL makes the open fail when the name exists, and the mode is still reduced by the umask.
Result<File> createNew(const std::string& path, NewFileAccess access) {
    const mode_t mode = access == NewFileAccess::OwnerOnly ? 0600 : 0666;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        const int err = errno;
        Error error = pathError("open", path, err);
        // Only EEXIST is recast as AlreadyExists, with the same message, so callers can tell it
        // apart with is().
        if (err == EEXIST) error = Error(error.message(), ErrorCode::AlreadyExists);
        return std::unexpected(std::move(error));
    }
    return File(fd, path);
}

Status renameReplacing(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return std::unexpected(systemError(fmt::format("rename {} {}", from, to), errno));
    }
    return {};
}

Status removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(pathError("remove", path, errno));
    return {};
}

std::optional<FileInfo> infoOf(const std::string& path) {
    struct stat st {};
    // Any stat failure, not only a missing path, gives nullopt; stat follows symbolic links, so a
    // link to a folder reports a folder.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileInfo{
        .isDirectory = S_ISDIR(st.st_mode),
        .isRegular = S_ISREG(st.st_mode),
        .size = static_cast<std::int64_t>(st.st_size),
    };
}

Status makeDirectory(const std::string& path, unsigned mode) {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return {};
    const int err = errno;
    // Another process may have made it in the meantime.
    if (err == EEXIST) {
        // EEXIST also comes when a file, not a folder, has the name; that case is reported as
        // ENOTDIR.
        if (const auto info = infoOf(path); info && info->isDirectory) return {};
        return std::unexpected(pathError("mkdir", path, ENOTDIR));
    }
    return std::unexpected(pathError("mkdir", path, err));
}

Result<std::vector<std::string>> listDirectory(const std::string& path) {
    // An empty path lists the current folder; the unique_ptr closes the stream on every return.
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.empty() ? "." : path.c_str()), ::closedir);
    if (!dir) return std::unexpected(pathError("open", path, errno));
    std::vector<std::string> names;
    while (const dirent* item = ::readdir(dir.get())) {
        const std::string_view name = item->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
}

bool isSeparator(char c) {
    return c == '/';
}

char preferredSeparator() {
    return '/';
}

}  // namespace kolvia::files
