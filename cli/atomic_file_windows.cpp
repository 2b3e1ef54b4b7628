// Windows: a uniquely named file beside the target, flushed to the disk, then put in the target's place with
// ReplaceFileW, which keeps the replaced file's permissions (its access control list) and attributes, or, for a
// new file, renamed with MoveFileExW and MOVEFILE_WRITE_THROUGH.
#include <windows.h>

#include "cli/atomic_file.h"
#include "core/files.h"
#include "core/random.h"
#include "core/wide_text_windows.h"

namespace kolvia::cli {
namespace {

constexpr int maxNameAttempts = 16;

// Removes the temporary file on every way out, unless it took the target's place.
class TemporaryName {
public:
    explicit TemporaryName(std::string path) : path_(std::move(path)) {}
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;
    ~TemporaryName() {
        if (!path_.empty()) (void)files::removeFile(path_);
    }
    const std::string& path() const { return path_; }
    void release() { path_.clear(); }

private:
    std::string path_;
};

Result<files::File> createBeside(const std::string& dir, const std::string& name) {
    for (int attempt = 0; attempt < maxNameAttempts; ++attempt) {
        const std::string candidate = files::joinPath(dir, fmt::format(".{}.{:016x}.tmp", name, randomNumber()));
        auto file = files::createNew(candidate, files::NewFileAccess::Usual);
        if (file || !is(file.error(), ErrorCode::AlreadyExists)) return file;
    }
    return fail("create a temporary file beside {}: every name tried exists", files::joinPath(dir, name));
}

Status putInPlace(const std::string& from, const std::string& to) {
    const auto existing = files::infoOf(to);
    if (!existing || !existing->isRegular) return files::renameReplacing(from, to);
    if (!::ReplaceFileW(toWide(to).c_str(), toWide(from).c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                        nullptr)) {
        return std::unexpected(lastWindowsError(fmt::format("rename {} {}", from, to)));
    }
    return {};
}

}  // namespace

Status replaceFile(const std::string& path, std::string_view contents) {
    const auto [dir, name] = files::splitPath(path);
    if (name.empty()) return fail("{} names a directory, not a file", path);

    files::File file = TRY(createBeside(dir, name));
    TemporaryName temporary(file.path());
    TRY(file.writeAll(contents));
    TRY(file.sync());
    TRY(file.close());
    TRY(putInPlace(temporary.path(), path));
    temporary.release();
    return {};
}

}  // namespace kolvia::cli
