#include "releases/cache.h"

#include <fmt/format.h>

#include <optional>

#include "core/files.h"
#include "core/quote.h"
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

bool isCompleteCopy(const std::string& path, std::int64_t size) {
    const auto info = files::infoOf(path);
    return info && (size == 0 || info->size == size);
}

// dir without its last component; empty when it has none. A root ("/", "C:\\") is its own parent.
std::string parentOf(std::string_view dir) {
    while (dir.size() > 1 && files::isSeparator(dir.back())) dir.remove_suffix(1);
    std::size_t cut = dir.size();
    while (cut > 0 && !files::isSeparator(dir[cut - 1])) --cut;
    if (cut == 0) return {};
    if (cut == 1) return std::string(dir.substr(0, 1));
    std::string parent(dir.substr(0, cut - 1));
    // "C:" alone would name the drive's current folder, not its root.
    if (parent.size() == 2 && parent[1] == ':') parent += dir[cut - 1];
    return parent;
}

}  // namespace

Status makeDirectories(const std::string& dir, unsigned mode) {
    if (const auto info = files::infoOf(dir)) {
        if (info->isDirectory) return {};
        return files::makeDirectory(dir, mode);  // names the clash
    }
    const std::string parent = parentOf(dir);
    if (!parent.empty() && parent != dir) TRY(makeDirectories(parent, mode));
    return files::makeDirectory(dir, mode);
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

    std::string path = files::joinPath(Dir, release.Name);
    if (isCompleteCopy(path, release.Size)) {
        if (!expected) return path;
        const std::string got = TRY_WRAP(sha256OfFile(ctx, path), "checking {}", release.Name);
        if (got == *expected) return path;
        // A damaged copy, or the server replaced the file under the same name: fetch it again, and keep no copy
        // under the release name if that fails too.
        (void)files::removeFile(path);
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
    const auto names = files::listDirectory(Dir.empty() ? "." : Dir);
    if (!names) return;
    for (const std::string& name : *names) {
        if (name == keep) continue;
        if (source.file->matches(name) || name.ends_with(".part")) (void)files::removeFile(files::joinPath(Dir, name));
    }
}

}  // namespace kolvia::releases
