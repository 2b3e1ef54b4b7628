#pragma once
// The file system as the program uses it: files read and written whole, created exclusively, renamed over their
// final names. Paths are UTF-8 with '/' or the platform's separator; files_linux.cpp and files_windows.cpp (the
// wide-character calls, long paths included) are the only places that meet the operating system's file calls.
// Errors name the call and the path as "<call> <path>: <reason>" ("open /x/y: No such file or directory").

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kolvia::files {

// Who may read and write a new file.
enum class NewFileAccess {
    OwnerOnly,  // 0600 on Linux; on Windows the folder's inherited permissions, which for the user's own
                // folders already keep other users out
    Usual,      // as for any file the user creates: 0666 less the umask on Linux, the folder's on Windows
};

// An open file, closed when it goes.
class File {
public:
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool isOpen() const;
    const std::string& path() const { return path_; }

    // The file's size now. Error: "stat <path>: ...".
    Result<std::int64_t> size() const;
    // Up to buffer.size() bytes; 0 at the end of the file. Error: "read <path>: ...".
    Result<std::size_t> read(std::span<char> buffer);
    // All of bytes, or an error: "write <path>: ...".
    Status writeAll(std::string_view bytes);
    // Waits until the bytes written are on the disk. Error: "fsync <path>: ...".
    Status sync();
    // Closes now, reporting what closing found. Error: "close <path>: ...".
    Status close();

    // For the platform's own file: an open descriptor (Linux) or HANDLE (Windows), which this File then owns.
    File(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    std::intptr_t handle() const { return handle_; }

private:
    std::intptr_t handle_ = -1;
    std::string path_;
};

// The file at path, opened for reading. Error: "open <path>: ...".
Result<File> openForReading(const std::string& path);

// A new file at path, opened for writing; fails when something already has the name, with ErrorCode::AlreadyExists.
// Error: "open <path>: ...".
Result<File> createNew(const std::string& path, NewFileAccess access);

// Moves the file from over to, replacing what to named. Error: "rename <from> <to>: ...".
Status renameReplacing(const std::string& from, const std::string& to);

// Removes the file at path; a missing file is no error. Error: "remove <path>: ...".
Status removeFile(const std::string& path);

struct FileInfo {
    bool isDirectory = false;
    bool isRegular = false;
    std::int64_t size = 0;
};
// What is at path, or nullopt when nothing is (or it cannot be seen).
std::optional<FileInfo> infoOf(const std::string& path);

// Creates the folder path (its parent must exist); one that exists already is no error. mode applies on Linux,
// less the umask. Error: "mkdir <path>: ...".
Status makeDirectory(const std::string& path, unsigned mode);

// The names in folder path, without "." and "..". Error: "open <path>: ...".
Result<std::vector<std::string>> listDirectory(const std::string& path);

// The platform's path separators: '/' on Linux; '\\' and '/' on Windows, where '\\' is the one it writes.
bool isSeparator(char c);
char preferredSeparator();

// path's folder part and name part: "a/b/c" gives "a/b" and "c", "c" gives "." and "c". Both separators count on
// Windows.
std::pair<std::string, std::string> splitPath(std::string_view path);

// dir joined with name by the platform's separator, unless dir is empty or ends with a separator.
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace kolvia::files
