/*
 * Streams an upload into a hidden temporary file in the target folder and renames it to its stored
 * name only on commit. create opens the file, write appends and counts bytes, and commit flushes,
 * closes and renames. Until commit succeeds the object owns the open file, and destroying it
 * deletes the temporary copy.
 */
#include "devsim/upload_store.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kolvia::devsim {

// Example: "a/b/c.bin" keeps "c.bin"; "dir/" leaves "", which is returned as it is.
std::string stored_name(std::string_view sent) {
    auto slash = sent.find_last_of('/');
    if (slash != std::string_view::npos) sent.remove_prefix(slash + 1);
    std::string name(sent);
    for (char& c : name) {
        if (c == '\0') c = '_';
    }
    if (name == "." || name == "..") return {};
    return name;
}

Expected<UploadFile> UploadFile::create(const std::filesystem::path& dir, const std::string& name) {
    // Two uploads of the same name may run at once; each writes its own temporary file.
    static std::atomic<unsigned> counter{0};
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("creating {}: {}", dir.string(), ec.message()));
    auto final_path = dir / name;
    // The leading dot and the counter keep concurrent uploads of one name apart, e.g.
    // ".fw.bin.part-0" and ".fw.bin.part-1".
    auto temp = dir / fmt::format(".{}.part-{}", name, counter.fetch_add(1));
    std::FILE* file = std::fopen(temp.c_str(), "wb");
    if (file == nullptr) return std::unexpected(fmt::format("creating {}: {}", temp.string(), std::strerror(errno)));
    return UploadFile(file, std::move(temp), std::move(final_path));
}

UploadFile::UploadFile(UploadFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      temp_(std::move(other.temp_)),
      final_(std::move(other.final_)),
      size_(other.size_),
      failed_(other.failed_) {}

UploadFile::~UploadFile() {
    if (file_ != nullptr) {
        std::fclose(file_);
        std::error_code ignored;
        std::filesystem::remove(temp_, ignored);
    }
}

bool UploadFile::write(std::string_view data) {
    // failed_ never resets, so after one short write every later write is refused and commit
    // reports the failure.
    if (failed_ || file_ == nullptr) return false;
    if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) {
        failed_ = true;
        return false;
    }
    size_ += data.size();
    return true;
}

Expected<std::filesystem::path> UploadFile::commit() {
    if (file_ == nullptr) return std::unexpected("upload already stored");
    // Commit needs both the flush and every earlier write to have succeeded; the file is closed
    // either way, so a second commit reports the upload as already stored.
    const bool flushed = std::fflush(file_) == 0 && !failed_;
    std::fclose(std::exchange(file_, nullptr));
    std::error_code ec;
    if (!flushed) {
        std::filesystem::remove(temp_, ec);
        return std::unexpected(fmt::format("writing {}: {}", temp_.string(), std::strerror(errno)));
    }
    std::filesystem::rename(temp_, final_, ec);
    if (ec) {
        std::filesystem::remove(temp_, ec);
        return std::unexpected(fmt::format("storing {}: {}", final_.string(), ec.message()));
    }
    return final_;
}

}  // namespace kolvia::devsim
