#pragma once
// Streaming one release file from the server into the cache directory: into an exclusively created temporary
// file first, renamed over the final name only when complete.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/files.h"
#include "core/http/client.h"
#include "core/progress.h"

namespace kolvia::releases {

// What a write did: how many bytes went through, and why the rest did not.
struct WriteResult {
    std::size_t count = 0;
    std::optional<Error> error;
};

class Writer {
public:
    virtual ~Writer() = default;
    virtual WriteResult write(std::span<const char> bytes) = 0;
};

// Counts the bytes that pass into w and reports written / total, capped at 1, to onProgress. A total of 0 or
// less means the size is unknown, and then nothing is reported.
struct progressWriter {
    Writer& w;
    std::int64_t total = 0;
    std::int64_t written = 0;
    Progress onProgress;

    // w's count and error unchanged; the count is added also when w fails part-way.
    WriteResult Write(std::span<const char> bytes);
};

// The body streams through a buffer of this size; memory use does not depend on the file's size.
inline constexpr std::size_t downloadBufferSize = 32 * 1024;

// How many random temporary names are tried before creation gives up.
inline constexpr int maxTemporaryNameAttempts = 10000;

// Receives the SHA-256 of a complete download (64 lower-case hexadecimal digits) before the file gets its final
// name; an error keeps it from that name.
using DigestCheck = std::function<Status(const std::string& sha256Hex)>;

// Fetches url into finalPath. expectedSize 0 means the response's declared length, if any; a size above 0
// must be met exactly ("got %d of %d bytes"). With checkDigest, the bytes are hashed as they arrive and the
// digest must pass it. Errors: the client's error unchanged, "HTTP <status text>", the file system's errors,
// checkDigest's error unchanged. On every failure nothing new lies under finalPath and the temporary file is gone.
Status download(const Context& ctx, const http::Client& client, const std::string& url, std::int64_t expectedSize,
                const std::string& finalPath, const Progress& onProgress, const DigestCheck& checkDigest = {});

// An open temporary file "<dir>/<name>.<random u32>.part", created exclusively for the user alone (mode 0600 on
// Linux). Exposed for tests.
struct TemporaryFile {
    std::string path;
    files::File file;
};
Result<TemporaryFile> createTemporaryFile(std::string_view dir, std::string_view name);

}  // namespace kolvia::releases
