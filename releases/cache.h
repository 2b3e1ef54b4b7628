#pragma once
// The per-user release cache: complete release files under their listed names, fetched once and reused by
// every later update that needs the same file.

#include <mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/http/client.h"
#include "core/progress.h"
#include "releases/release.h"
#include "releases/sources.h"

namespace kolvia::releases {

class Cache {
public:
    explicit Cache(std::string dir = {}) : Dir(std::move(dir)) {}
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    // The cache directory; set once at start-up, before the first Download.
    std::string Dir;

    // The path of a complete copy of release: the cached file when its size matches release.Size (or Size is
    // 0), else a fresh download from the kind's base + Name, after which older files of the kind and leftover
    // ".part" files are removed. Calls never overlap: a second caller waits and then finds the first one's file.
    // When the release HasChecksum, its side file is read first, and the download (or the cached copy) must
    // match it: a cached copy that does not is fetched again; a download that does not never gets the name.
    // onProgress runs on this thread, with the lock held; it must not call Download.
    // Errors: "not a release file: %q", "reading the checksum file <name>.sha256: <error>", "checking <name>:
    // <error>", the directory's creation error, "downloading <name>: <error>",
    // "release %s failed its checksum: expected %s, got %s".
    Result<std::string> Download(const Context& ctx, const http::Client& client, const Release& release,
                                 const Progress& onProgress);

    // Removes from Dir every file of source's kind other than keep, and every ".part" file; failures are ignored.
    void prune(const Source& source, std::string_view keep);

private:
    std::mutex mu;
};

// Creates dir and any missing parents with mode (before the umask).
Status makeDirectories(const std::string& dir, unsigned mode);

}  // namespace kolvia::releases
