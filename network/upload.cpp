/*
 * Streams a local file as a POST body and reduces the device's answer to its body or to a short
 * error text. uploadFile opens the file through FileReader and wraps it so progressReader counts
 * each read. For a form it also places the file between two TextReaders, the multipart prefix and
 * suffix, inside a ChainReader. post adapts any Reader to the HTTP client's streamed body and
 * collects the head and body of the answer in an AnswerCollector. newBoundary gives a random
 * boundary unless setBoundaryForTesting stored a fixed one under boundaryMu.
 */
#include "network/upload.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/quote.h"
#include "core/random.h"

namespace kolvia::network {
namespace {

// 30 random bytes become 60 hex digits of boundary.
constexpr std::size_t boundaryBytes = 30;
constexpr std::size_t maxErrorTextBytes = 200;
// U+2026 is three bytes in UTF-8, so a cut text is at most 203 bytes.
constexpr std::string_view ellipsis = "\u2026";

std::mutex boundaryMu;
std::string fixedBoundary;  // guarded by boundaryMu; empty means random boundaries

// The open release file; closed on every way out of the upload that opened it.
class FileReader : public Reader {
public:
    // The size is read once here and declared as the body length. post fails if the file then
    // yields more or fewer bytes.
    static Result<FileReader> open(const std::string& path) {
        files::File file = TRY(files::openForReading(path));
        const std::int64_t size = TRY(file.size());
        return FileReader(std::move(file), size);
    }

    std::int64_t size() const { return size_; }

    ReadResult read(std::span<char> buffer) override {
        auto n = file_.read(buffer);
        // A failed read reports a count of 0 together with the file's error.
        if (!n) return {0, n.error()};
        return {*n, std::nullopt};
    }

private:
    FileReader(files::File file, std::int64_t size) : file_(std::move(file)), size_(size) {}
    files::File file_;
    std::int64_t size_ = 0;
};

class TextReader : public Reader {
public:
    // Only views text, so the string must outlive the reader; in uploadFile, prefix and suffix are
    // locals declared before it.
    explicit TextReader(std::string_view text) : text_(text) {}
    // Copies as much as fits. Once text_ is used up it returns 0 with no error, which marks the
    // end.
    ReadResult read(std::span<char> buffer) override {
        const std::size_t n = std::min(buffer.size(), text_.size());
        std::memcpy(buffer.data(), text_.data(), n);
        text_.remove_prefix(n);
        return {n, std::nullopt};
    }

private:
    std::string_view text_;
};

// The readers one after the other.
class ChainReader : public Reader {
public:
    // Holds the parts by pointer without owning them.
    explicit ChainReader(std::vector<Reader*> parts) : parts_(std::move(parts)) {}
    // A part's count of 0 without an error ends that part and moves on. A single read therefore
    // never mixes bytes of two parts, and {} means all parts are done.
    ReadResult read(std::span<char> buffer) override {
        while (next_ < parts_.size()) {
            ReadResult result = parts_[next_]->read(buffer);
            if (result.count > 0 || result.error) return result;
            ++next_;
        }
        return {};
    }

private:
    std::vector<Reader*> parts_;
    std::size_t next_ = 0;
};

// Go's unicode.IsSpace for the code point that starts text (or ends it, with fromEnd); its length in bytes, or 0.
std::size_t spaceLength(std::string_view text, bool fromEnd) {
    if (text.empty()) return 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char edge = fromEnd ? byte(text.size() - 1) : byte(0);
    // Space and the control characters from tab through carriage return.
    if (edge == ' ' || (edge >= '\t' && edge <= '\r')) return 1;
    // The non-ASCII white space: U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
    for (const std::size_t n : {std::size_t{2}, std::size_t{3}}) {
        if (text.size() < n) continue;
        const std::size_t at = fromEnd ? text.size() - n : 0;
        const std::string_view c = text.substr(at, n);
        if (n == 2 && (c == "\u0085" || c == "\u00a0")) return 2;
        if (n == 3) {
            if (c == "\u1680" || c == "\u2028" || c == "\u2029" || c == "\u202f" || c == "\u205f" || c == "\u3000") {
                return 3;
            }
            // Every character of the U+2000 block shares the lead bytes e2 80, so one range test
            // on the third byte covers all eleven.
            if (byte(at) == 0xe2 && byte(at + 1) == 0x80 && byte(at + 2) >= 0x80 && byte(at + 2) <= 0x8a) return 3;
        }
    }
    return 0;
}

// Strips whole characters from both ends; for example, "  disk full\n" becomes "disk full".
std::string_view trimSpace(std::string_view text) {
    while (const std::size_t n = spaceLength(text, false)) text.remove_prefix(n);
    while (const std::size_t n = spaceLength(text, true)) text.remove_suffix(n);
    return text;
}

// The answer and its head, which arrives before the answer's body.
struct AnswerCollector {
    AnswerBody body;
    std::optional<http::ResponseHead> head;
};

Result<std::string> uploadFile(const Context& ctx, const http::Client& client, const std::string& url,
                               const std::string& filePath, std::optional<std::string_view> formContentType,
                               const Progress& onProgress) {
    FileReader file = TRY(FileReader::open(filePath));
    // The total is the file size alone, so the form's prefix and suffix never move the fraction.
    progressReader counted{.r = file, .total = file.size(), .read = 0, .onProgress = onProgress};
    // Adapts the progressReader, which has Read rather than read, to the Reader interface that
    // ChainReader and post take.
    struct CountedFile : Reader {
        progressReader& counted;
        explicit CountedFile(progressReader& c) : counted(c) {}
        ReadResult read(std::span<char> buffer) override { return counted.Read(buffer); }
    } countedFile(counted);

    if (!formContentType) {
        return post(ctx, client, url, countedFile, file.size(), "application/octet-stream");
    }
    const std::string boundary = TRY(newBoundary());
    const std::string prefix = formPrefix(boundary, baseName(filePath), *formContentType);
    const std::string suffix = formSuffix(boundary);
    TextReader head(prefix);
    TextReader tail(suffix);
    ChainReader body({&head, &countedFile, &tail});
    // With a 60-digit boundary, a 17-byte content type such as application/x-tar, a quoted name of
    // q bytes and 1000 file bytes, the length is 138 + q + 17 + 1000 + 68 = 1223 + q.
    const std::int64_t length =
        static_cast<std::int64_t>(prefix.size()) + file.size() + static_cast<std::int64_t>(suffix.size());
    return post(ctx, client, url, body, length, "multipart/form-data; boundary=" + boundary);
}

}  // namespace

ReadResult progressReader::Read(std::span<char> buffer) {
    ReadResult result = r.read(buffer);
    // Counts before checking for an error, so bytes read in a failing call still move the
    // fraction.
    read += static_cast<std::int64_t>(result.count);
    if (onProgress && total > 0) {
        // Capped at 1 in case the file yields more than its size. The final read of 0 bytes
        // repeats the last fraction.
        onProgress(std::min(1.0, static_cast<double>(read) / static_cast<double>(total)));
    }
    return result;
}

Result<std::string> post(const Context& ctx, const http::Client& client, const std::string& url, Reader& body,
                         std::int64_t length, std::string_view contentType) {
    http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers.emplace_back("Content-Type", std::string(contentType));
    request.streamedBody = http::StreamedBody{
        .length = length,
        .read = [&body](std::span<char> buffer) -> Result<std::size_t> {
            ReadResult result = body.read(buffer);
            if (result.error) return std::unexpected(std::move(*result.error));
            return result.count;
        },
    };

    AnswerCollector answer;
    const http::ResponseHandler handler{
        .head = [&](const http::ResponseHead& head) -> Status {
            answer.head = head;
            return {};
        },
        .body = [&](std::string_view chunk) { return answer.body.append(chunk); },
    };
    auto sent = client.send(ctx, request, handler);
    // Stopping at the cap is how the answer is left unread, not a failure of the upload.
    if (!sent && !answer.body.cut()) return std::unexpected(std::move(sent).error());
    // A successful send returns the head, which replaces the one stored by the callback.
    if (sent) answer.head = *sent;
    if (!answer.head) return fail("upload: no answer");

    // Every status other than 200 fails. For example, a 500 becomes "upload: " followed by the
    // status text, ": " and the errorText of the body.
    if (answer.head->status != 200) {
        return fail("upload: {}: {}", answer.head->statusText(), errorText(answer.body.text()));
    }
    return answer.body.take();
}

Result<std::string> uploadForm(const Context& ctx, const http::Client& client, const std::string& url,
                               const std::string& filePath, std::string_view contentType, const Progress& onProgress) {
    return uploadFile(ctx, client, url, filePath, contentType, onProgress);
}

Result<std::string> uploadRaw(const Context& ctx, const http::Client& client, const std::string& url,
                              const std::string& filePath, const Progress& onProgress) {
    return uploadFile(ctx, client, url, filePath, std::nullopt, onProgress);
}

std::string errorText(std::string_view answer) {
    // For example, {"error":"disk full"} gives "disk full", while {"error":""} or an answer that
    // is not JSON falls back to the trimmed, cut answer.
    if (auto parsed = json::parse(answer, answerLimits); parsed && parsed->is_object()) {
        const json::Json* error = json::member(*parsed, "error");
        if (error != nullptr && error->is_string() && !error->get_ref<const std::string&>().empty()) {
            return error->get<std::string>();
        }
    }
    return cutText(trimSpace(answer));
}

std::string cutText(std::string_view text) {
    // A 250-byte text keeps 200 bytes and gains the ellipsis.
    if (text.size() <= maxErrorTextBytes) return std::string(text);
    return fmt::format("{}{}", text.substr(0, maxErrorTextBytes), ellipsis);
}

// The file's own name, without its folders: Windows' '\\' separates them too.
std::string baseName(std::string_view path) {
    while (path.size() > 1 && files::isSeparator(path.back())) path.remove_suffix(1);
    if (path.empty()) return ".";
    if (path.size() == 1 && files::isSeparator(path[0])) return std::string(path);
    std::size_t start = path.size();
    while (start > 0 && !files::isSeparator(path[start - 1])) --start;
    return std::string(path.substr(start));
}

std::string formPrefix(std::string_view boundary, std::string_view fileName, std::string_view contentType) {
    return fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename={}\r\nContent-Type: {}\r\n\r\n",
                       boundary, quote(fileName), contentType);
}

std::string formSuffix(std::string_view boundary) {
    return fmt::format("\r\n--{}--\r\n", boundary);
}

Result<std::string> newBoundary() {
    {
        std::lock_guard lock(boundaryMu);
        // Copies the fixed boundary while holding the lock; random boundaries need no lock.
        if (!fixedBoundary.empty()) return fixedBoundary;
    }
    std::array<unsigned char, boundaryBytes> random{};
    TRY(secureRandomBytes(random));
    std::string hex;
    hex.reserve(2 * random.size());
    // Two lower-case hex digits per byte, so byte 0x0a becomes "0a".
    for (const unsigned char b : random) hex += fmt::format("{:02x}", b);
    return hex;
}

void setBoundaryForTesting(std::string boundary) {
    std::lock_guard lock(boundaryMu);
    fixedBoundary = std::move(boundary);
}

}  // namespace kolvia::network
