/*
 * Reads a file in chunks of 64 KiB and stops with an error as soon as the total would pass
 * maxBytes.
 */
#include "cli/atomic_file.h"

#include <array>

#include "core/files.h"

namespace kolvia::cli {

Result<std::string> readFileAtMost(const std::string& path, std::size_t maxBytes) {
    files::File file = TRY(files::openForReading(path));
    std::string contents;
    std::array<char, 65536> buffer;
    for (;;) {
        const std::size_t n = TRY(file.read(buffer));
        // A read of zero bytes is the end of the file.
        if (n == 0) return contents;
        // Checked before appending, so memory never holds more than maxBytes: with maxBytes
        // 100000, the second 65536-byte chunk fails.
        if (contents.size() + n > maxBytes) return fail("{} is larger than {} bytes", path, maxBytes);
        contents.append(buffer.data(), n);
    }
}

}  // namespace kolvia::cli
