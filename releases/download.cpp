#include "releases/download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "core/system_error.h"
#include "releases/sha256.h"

namespace kolvia::releases {
namespace {

std::uint32_t randomU32() {
    thread_local std::mt19937 engine{std::random_device{}()};
    return static_cast<std::uint32_t>(engine());
}

class FileWriter : public Writer {
public:
    explicit FileWriter(int fd) : fd_(fd) {}
    WriteResult write(std::span<const char> bytes) override {
        WriteResult result;
        while (result.count < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + result.count, bytes.size() - result.count);
            if (n < 0) {
                if (errno == EINTR) continue;
                result.error = systemError("write", errno);
                break;
            }
            result.count += static_cast<std::size_t>(n);
        }
        return result;
    }

private:
    int fd_;
};

// Owns the temporary file: closes it if still open and removes its name on every way out, except after the
// rename, when the name is gone already.
class TemporaryFileGuard {
public:
    explicit TemporaryFileGuard(TemporaryFile file) : file_(std::move(file)) {}
    TemporaryFileGuard(const TemporaryFileGuard&) = delete;
    TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;
    ~TemporaryFileGuard() {
        if (file_.fd >= 0) ::close(file_.fd);
        if (!renamed_) ::unlink(file_.path.c_str());
    }

    int fd() const { return file_.fd; }
    const std::string& path() const { return file_.path; }

    Status close() {
        const int fd = std::exchange(file_.fd, -1);
        if (::close(fd) != 0) return std::unexpected(systemError(fmt::format("close {}", file_.path), errno));
        return {};
    }

    Status renameTo(const std::string& finalPath) {
        if (::rename(file_.path.c_str(), finalPath.c_str()) != 0) {
            return std::unexpected(systemError(fmt::format("rename {} {}", file_.path, finalPath), errno));
        }
        renamed_ = true;
        return {};
    }

private:
    TemporaryFile file_;
    bool renamed_ = false;
};

std::pair<std::string_view, std::string_view> splitPath(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {".", path};
    return {slash == 0 ? std::string_view("/") : path.substr(0, slash), path.substr(slash + 1)};
}

// The state of one transfer between the client's callbacks.
struct Transfer {
    Transfer(const std::string& path, std::int64_t size, const Progress& progress, bool hash)
        : finalPath(path), givenSize(size), onProgress(progress) {
        if (hash) digest.emplace();
    }

    const std::string& finalPath;
    std::int64_t givenSize;
    const Progress& onProgress;
    std::optional<Sha256> digest;  // of the bytes received, when they are to be checked

    std::int64_t expected = -1;
    std::optional<TemporaryFileGuard> file;
    std::optional<FileWriter> fileWriter;
    std::optional<progressWriter> counter;
    std::vector<char> buffer;
    std::size_t buffered = 0;

    Status begin(const http::ResponseHead& head) {
        if (head.status != 200) return fail("HTTP {}", head.statusText());
        expected = givenSize != 0 ? givenSize : head.contentLength.value_or(-1);
        const auto [dir, name] = splitPath(finalPath);
        file.emplace(TRY(createTemporaryFile(dir, name)));
        fileWriter.emplace(file->fd());
        counter.emplace(progressWriter{.w = *fileWriter, .total = expected, .written = 0, .onProgress = onProgress});
        buffer.resize(downloadBufferSize);
        return {};
    }

    Status take(std::string_view chunk) {
        if (digest) digest->update(chunk);
        while (!chunk.empty()) {
            const std::size_t n = std::min(chunk.size(), buffer.size() - buffered);
            std::memcpy(buffer.data() + buffered, chunk.data(), n);
            buffered += n;
            chunk.remove_prefix(n);
            if (buffered == buffer.size()) TRY(flush());
        }
        return {};
    }

    Status flush() {
        if (buffered == 0) return {};
        const WriteResult result = counter->Write(std::span<const char>(buffer.data(), buffered));
        const std::size_t wanted = std::exchange(buffered, 0);
        if (result.error) return std::unexpected(*result.error);
        if (result.count != wanted) return fail("short write");
        return {};
    }
};

}  // namespace

WriteResult progressWriter::Write(std::span<const char> bytes) {
    WriteResult result = w.write(bytes);
    written += static_cast<std::int64_t>(result.count);
    if (onProgress && total > 0) {
        onProgress(std::min(1.0, static_cast<double>(written) / static_cast<double>(total)));
    }
    return result;
}

Result<TemporaryFile> createTemporaryFile(std::string_view dir, std::string_view name) {
    int err = 0;
    std::string path;
    for (int attempt = 0; attempt < maxTemporaryNameAttempts; ++attempt) {
        path = fmt::format("{}/{}.{}.part", dir, name, randomU32());
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return TemporaryFile{.path = std::move(path), .fd = fd};
        err = errno;
        if (err != EEXIST) break;
    }
    return std::unexpected(systemError(fmt::format("open {}", path), err));
}

Status download(const Context& ctx, const http::Client& client, const std::string& url, std::int64_t expectedSize,
                const std::string& finalPath, const Progress& onProgress, const DigestCheck& checkDigest) {
    http::Request request;
    request.method = "GET";
    request.url = url;

    Transfer transfer(finalPath, expectedSize, onProgress, static_cast<bool>(checkDigest));
    const http::ResponseHandler handler{
        .head = [&](const http::ResponseHead& head) { return transfer.begin(head); },
        .body = [&](std::string_view chunk) { return transfer.take(chunk); },
    };
    TRY(client.send(ctx, request, handler));
    if (!transfer.file) return fail("no response");  // the client always reports a head before success

    const Status copied = transfer.flush();
    const Status closed = transfer.file->close();
    if (!copied) return copied;
    if (!closed) return closed;

    const std::int64_t got = transfer.counter->written;
    if (transfer.expected > 0 && got != transfer.expected) return fail("got {} of {} bytes", got, transfer.expected);
    if (checkDigest) TRY(checkDigest(TRY(transfer.digest->finishHex())));
    return transfer.file->renameTo(finalPath);
}

}  // namespace kolvia::releases
