/*
 * Streams one HTTP response into a temporary file and renames it into place. download sends the
 * request with callbacks into a Transfer. On the head, begin checks the status, settles the
 * expected size and creates the temporary file and writer chain. On each body chunk, take hashes
 * the chunk and fills a fixed buffer that flush writes through progressWriter and FileWriter;
 * begin must run first, since take uses what it sets up. Afterwards download flushes, closes,
 * checks size and digest, and renames, while TemporaryFileGuard removes the temporary name on
 * every other way out.
 */
#include "releases/download.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/random.h"
#include "releases/sha256.h"

namespace kolvia::releases {
namespace {

class FileWriter : public Writer {
public:
    explicit FileWriter(files::File& file) : file_(file) {}
    // writeAll is all or nothing from here: a failure reports 0 bytes even if some reached the
    // file.
    WriteResult write(std::span<const char> bytes) override {
        if (auto written = file_.writeAll(std::string_view(bytes.data(), bytes.size())); !written) {
            return {.count = 0, .error = written.error()};
        }
        return {.count = bytes.size(), .error = std::nullopt};
    }

private:
    files::File& file_;
};

// Owns the temporary file: closes it if still open and removes its name on every way out, except after the
// rename, when the name is gone already.
class TemporaryFileGuard {
public:
    explicit TemporaryFileGuard(TemporaryFile file) : file_(std::move(file)) {}
    TemporaryFileGuard(const TemporaryFileGuard&) = delete;
    TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;
    // Closes before removing the name; both errors are ignored.
    ~TemporaryFileGuard() {
        if (file_.file.isOpen()) (void)file_.file.close();
        if (!renamed_) (void)files::removeFile(file_.path);
    }

    files::File& file() { return file_.file; }
    const std::string& path() const { return file_.path; }

    Status close() { return file_.file.close(); }

    Status renameTo(const std::string& finalPath) {
        TRY(files::renameReplacing(file_.path, finalPath));
        // Set only after a successful rename, so a failed rename still lets the destructor remove
        // the temporary file.
        renamed_ = true;
        return {};
    }

private:
    TemporaryFile file_;
    bool renamed_ = false;
};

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
        // givenSize wins. With 0 and a Content-Length of 5000, expected is 5000; with neither it
        // stays -1, which the progress report and the size check both skip.
        expected = givenSize != 0 ? givenSize : head.contentLength.value_or(-1);
        const auto [dir, name] = files::splitPath(finalPath);
        // Created beside finalPath, so the final rename stays within one directory.
        file.emplace(TRY(createTemporaryFile(dir, name)));
        fileWriter.emplace(file->file());
        counter.emplace(progressWriter{.w = *fileWriter, .total = expected, .written = 0, .onProgress = onProgress});
        buffer.resize(downloadBufferSize);
        return {};
    }

    Status take(std::string_view chunk) {
        if (digest) digest->update(chunk);
        while (!chunk.empty()) {
            // Copies what fits: with 30000 of 32768 bytes buffered, a 5000-byte chunk puts 2768
            // in, flushes, then puts 2232 in the empty buffer.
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
    // Counted even when w fails part-way; min caps the ratio, so 1200 written of a 1000 total
    // reports 1.0.
    written += static_cast<std::int64_t>(result.count);
    if (onProgress && total > 0) {
        onProgress(std::min(1.0, static_cast<double>(written) / static_cast<double>(total)));
    }
    return result;
}

Result<TemporaryFile> createTemporaryFile(std::string_view dir, std::string_view name) {
    std::optional<Error> last;
    for (int attempt = 0; attempt < maxTemporaryNameAttempts; ++attempt) {
        std::string path =
            files::joinPath(dir, fmt::format("{}.{}.part", name, static_cast<std::uint32_t>(randomNumber())));
        auto file = files::createNew(path, files::NewFileAccess::OwnerOnly);
        if (file) return TemporaryFile{.path = std::move(path), .file = std::move(*file)};
        // Only a name clash leads to another random name; any other error ends the attempts.
        if (!is(file.error(), ErrorCode::AlreadyExists)) return std::unexpected(file.error());
        last = file.error();
    }
    return std::unexpected(*last);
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

    // Both run before either result is checked, so the file is closed even when the last write
    // fails.
    const Status copied = transfer.flush();
    const Status closed = transfer.file->close();
    if (!copied) return copied;
    if (!closed) return closed;

    const std::int64_t got = transfer.counter->written;
    // Skipped when expected is -1 or 0.
    if (transfer.expected > 0 && got != transfer.expected) return fail("got {} of {} bytes", got, transfer.expected);
    // The digest is checked after the size and before the rename, so a mismatched file never gets
    // the final name.
    if (checkDigest) TRY(checkDigest(TRY(transfer.digest->finishHex())));
    return transfer.file->renameTo(finalPath);
}

}  // namespace kolvia::releases
