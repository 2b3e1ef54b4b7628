/*
 * Implements the file layer on the wide-character Win32 calls: each UTF-8 path is widened, its '/'
 * turned to '\', and long ones given the "\\?\" prefix before any call. File keeps a HANDLE in its
 * integer handle, where -1 equals INVALID_HANDLE_VALUE and means closed. Failures become Errors
 * carrying the call, the path and the GetLastError code through windowsError.
 */
#include <windows.h>

#include <algorithm>
#include <climits>

#include "core/files.h"
#include "core/wide_text_windows.h"

namespace kolvia::files {
namespace {

// Above this length a path takes the "\\?\" form, which the wide calls accept up to about 32,767 characters,
// whatever the system's long-path setting. (CreateDirectoryW's own limit is the shortest, 248.)
constexpr std::size_t kShortPathLimit = 240;
// ReadFile and WriteFile take a DWORD count, so read asks for at most 1 GiB per call and writeAll
// sends pieces of this size.
constexpr DWORD kMaxChunk = 1u << 30;

HANDLE handleOf(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

std::intptr_t valueOf(HANDLE handle) {
    return reinterpret_cast<std::intptr_t>(handle);
}

// Paths shorter than 240 wide characters, or already in the "\\?\" form, come back with only their
// separators changed.
std::wstring widePath(std::string_view path) {
    std::wstring wide = toWide(path);
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    if (wide.size() < kShortPathLimit || wide.starts_with(L"\\\\?\\")) return wide;
    // The "\\?\" form is taken literally: no relative parts, no '/', so the full path is made first.
    DWORD length = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    // When GetFullPathNameW fails, the path is returned as it stands.
    if (length == 0) return wide;
    // The first call gives the size with the terminating null; the second returns the length
    // without it, so resize trims that null.
    std::wstring full(length, L'\0');
    length = ::GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
    full.resize(length);
    // A network path "\\server\share\x" becomes "\\?\UNC\server\share\x": its two leading
    // backslashes are replaced, not kept.
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

Error pathError(std::string_view call, std::string_view path, DWORD code) {
    return windowsError(fmt::format("{} {}", call, path), code);
}

}  // namespace

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (isOpen()) ::CloseHandle(handleOf(handle_));
        handle_ = std::exchange(other.handle_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

File::~File() {
    if (isOpen()) ::CloseHandle(handleOf(handle_));
}

bool File::isOpen() const {
    return handleOf(handle_) != INVALID_HANDLE_VALUE;
}

Result<std::int64_t> File::size() const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handleOf(handle_), &size)) return std::unexpected(pathError("stat", path_, ::GetLastError()));
    return static_cast<std::int64_t>(size.QuadPart);
}

Result<std::size_t> File::read(std::span<char> buffer) {
    DWORD got = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), kMaxChunk));
    if (!::ReadFile(handleOf(handle_), buffer.data(), wanted, &got, nullptr)) {
        const DWORD code = ::GetLastError();
        // ERROR_HANDLE_EOF, and ERROR_BROKEN_PIPE from a pipe whose writer has closed, are
        // returned as 0 bytes, the same end-of-file signal as on Linux.
        if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return 0;
        return std::unexpected(pathError("read", path_, code));
    }
    return static_cast<std::size_t>(got);
}

Status File::writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        // Only the bytes WriteFile reports as written are dropped, so a partial write continues
        // with the rest.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kMaxChunk));
        if (!::WriteFile(handleOf(handle_), bytes.data(), chunk, &written, nullptr)) {
            return std::unexpected(pathError("write", path_, ::GetLastError()));
        }
        bytes.remove_prefix(written);
    }
    return {};
}

Status File::sync() {
    if (!::FlushFileBuffers(handleOf(handle_))) return std::unexpected(pathError("fsync", path_, ::GetLastError()));
    return {};
}

Status File::close() {
    if (!::CloseHandle(handleOf(std::exchange(handle_, -1)))) {
        return std::unexpected(pathError("close", path_, ::GetLastError()));
    }
    return {};
}

Result<File> openForReading(const std::string& path) {
    // Sharing read, write and delete lets other processes keep using the file, even rename or
    // delete it, while it is open here.
    const HANDLE handle =
        ::CreateFileW(widePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(pathError("open", path, ::GetLastError()));
    return File(valueOf(handle), path);
}

// CREATE_NEW fails when the name exists; access is ignored because both kinds of file take the
// folder's permissions.
Result<File> createNew(const std::string& path, NewFileAccess) {
    // No security attributes: the file takes the folder's inherited permissions, and the handle is not inherited
    // by child processes.
    const HANDLE handle = ::CreateFileW(widePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        Error error = pathError("open", path, code);
        if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
            error = Error(error.message(), ErrorCode::AlreadyExists);
        }
        return std::unexpected(std::move(error));
    }
    return File(valueOf(handle), path);
}

Status renameReplacing(const std::string& from, const std::string& to) {
    // MOVEFILE_REPLACE_EXISTING lets the move overwrite the target, and MOVEFILE_WRITE_THROUGH
    // makes it return only once the move has reached the disk.
    if (!::MoveFileExW(widePath(from).c_str(), widePath(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return std::unexpected(windowsError(fmt::format("rename {} {}", from, to), ::GetLastError()));
    }
    return {};
}

Status removeFile(const std::string& path) {
    if (!::DeleteFileW(widePath(path).c_str())) {
        const DWORD code = ::GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
            return std::unexpected(pathError("remove", path, code));
        }
    }
    return {};
}

std::optional<FileInfo> infoOf(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(widePath(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    const bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // A regular file is anything neither a folder nor a device; the size joins two 32-bit halves,
    // so high 1 and low 0 give 4,294,967,296.
    return FileInfo{
        .isDirectory = directory,
        .isRegular = !directory && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0,
        .size = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow),
    };
}

Status makeDirectory(const std::string& path, unsigned) {
    if (::CreateDirectoryW(widePath(path).c_str(), nullptr)) return {};
    const DWORD code = ::GetLastError();
    // Another process may have made it in the meantime.
    if (code == ERROR_ALREADY_EXISTS) {
        // The name may belong to a file; that case is reported as ERROR_DIRECTORY.
        if (const auto info = infoOf(path); info && info->isDirectory) return {};
        return std::unexpected(pathError("mkdir", path, ERROR_DIRECTORY));
    }
    return std::unexpected(pathError("mkdir", path, code));
}

Result<std::vector<std::string>> listDirectory(const std::string& path) {
    WIN32_FIND_DATAW item{};
    // FindFirstFileW takes a pattern, so "dir" becomes "dir\*"; an empty path searches the current
    // folder.
    const std::wstring pattern = widePath(joinPath(path.empty() ? "." : path, "*"));
    const HANDLE find = ::FindFirstFileW(pattern.c_str(), &item);
    if (find == INVALID_HANDLE_VALUE) return std::unexpected(pathError("open", path, ::GetLastError()));
    std::vector<std::string> names;
    // A do-while because FindFirstFileW already filled item with the first entry; the loop ends on
    // any FindNextFileW failure, the end of the list included.
    do {
        const std::wstring_view name = item.cFileName;
        if (name != L"." && name != L"..") names.push_back(fromWide(name));
    } while (::FindNextFileW(find, &item));
    ::FindClose(find);
    return names;
}

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

char preferredSeparator() {
    return '\\';
}

}  // namespace kolvia::files
