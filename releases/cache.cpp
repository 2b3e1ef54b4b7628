#include "releases/cache.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include "core/quote.h"
#include "core/system_error.h"
#include "releases/checksum.h"
#include "releases/download.h"
#include "releases/sha256.h"

namespace kolvia::releases {
namespace {

// The kind's source when release is a file of that kind for that device type; nullptr otherwise. This runs
// before any path is built, so a name with a directory part never reaches the file system.
const Source* validSource(const Release& release) {
    const Source* source = sourceOf(release.Kind);
    if (source == nullptr || source->devType != release.Type) return nullptr;
    if (!source->file->matches(release.Name)) return nullptr;
    return source;
}

std::string join(const std::string& dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    if (dir.back() == '/') return dir + std::string(name);
    return fmt::format("{}/{}", dir, name);
}

bool isCompleteCopy(const std::string& path, std::int64_t size) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return size == 0 || static_cast<std::int64_t>(st.st_size) == size;
}

std::string parentOf(const std::string& dir) {
    std::string parent = dir;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    const std::size_t slash = parent.rfind('/');
    if (slash == std::string::npos) return {};
    parent.resize(slash == 0 ? 1 : slash);
    return parent;
}

}  // namespace

Status makeDirectories(const std::string& dir, unsigned mode) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(systemError(fmt::format("mkdir {}", dir), ENOTDIR));
    }
    const std::string parent = parentOf(dir);
    if (!parent.empty() && parent != dir) TRY(makeDirectories(parent, mode));
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
        const int err = errno;
        // Another process may have made it in the meantime.
        if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return std::unexpected(systemError(fmt::format("mkdir {}", dir), err));
    }
    return {};
}

Result<std::string> Cache::Download(const Context& ctx, const http::Client& client, const Release& release,
                                    const Progress& onProgress) {
    std::lock_guard lock(mu);
    const Source* source = validSource(release);
    if (source == nullptr) return fail("not a release file: {}", quote(release.Name));

    // The URL comes from the table, never from the release, so a forged URL cannot choose the server.
    const std::string url = source->base() + release.Name;
    std::optional<std::string> expected;
    if (release.HasChecksum) {
        const std::string sideFile = checksumFileName(release.Name);
        expected = TRY_WRAP(fetchChecksum(ctx, client, source->base() + sideFile, release.Name),
                            "reading the checksum file {}", sideFile);
    }

    std::string path = join(Dir, release.Name);
    if (isCompleteCopy(path, release.Size)) {
        if (!expected) return path;
        const std::string got = TRY_WRAP(sha256OfFile(ctx, path), "checking {}", release.Name);
        if (got == *expected) return path;
        // A damaged copy, or the server replaced the file under the same name: fetch it again, and keep no copy
        // under the release name if that fails too.
        std::remove(path.c_str());
    }

    TRY(makeDirectories(Dir, 0755));
    // A checksum failure is the answer itself, not a step of the download, so it is returned without the prefix.
    std::optional<Error> mismatch;
    DigestCheck checkDigest;
    if (expected) {
        checkDigest = [&](const std::string& got) -> Status {
            if (got == *expected) return {};
            mismatch = checksumMismatch(release.Name, *expected, got);
            return std::unexpected(*mismatch);
        };
    }
    const Status downloaded = download(ctx, client, url, release.Size, path, onProgress, checkDigest);
    if (mismatch) return std::unexpected(*mismatch);
    if (!downloaded) return wrapf(downloaded.error(), "downloading {}", release.Name);
    prune(*source, release.Name);
    return path;
}

void Cache::prune(const Source& source, std::string_view keep) {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(Dir.empty() ? "." : Dir.c_str()), ::closedir);
    if (!dir) return;
    while (const dirent* item = ::readdir(dir.get())) {
        const std::string_view name = item->d_name;
        if (name == "." || name == ".." || name == keep) continue;
        if (source.file->matches(name) || name.ends_with(".part")) std::remove(join(Dir, name).c_str());
    }
}

}  // namespace kolvia::releases
