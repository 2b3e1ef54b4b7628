#pragma once

// Writes an upload to the device's folder as it arrives: into a temporary file that becomes the stored file
// only when the whole body came in, so an aborted upload never leaves a file that looks complete.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "devsim/config.h"

namespace kolvia::devsim {

// The name a device stores an upload under: what follows the last '/' of what the client sent (a backslash
// is an ordinary character, as on the device's Linux), with NUL bytes replaced. Empty when nothing usable remains ("",
// ".", "..").
std::string stored_name(std::string_view sent);

class UploadFile {
public:
    static Expected<UploadFile> create(const std::filesystem::path& dir, const std::string& name);
    UploadFile(UploadFile&& other) noexcept;
    UploadFile& operator=(UploadFile&&) = delete;
    UploadFile(const UploadFile&) = delete;
    ~UploadFile();

    bool write(std::string_view data);
    std::uint64_t size() const { return size_; }
    // Flushes and moves the file into place; the path of the stored file.
    Expected<std::filesystem::path> commit();

private:
    UploadFile(std::FILE* file, std::filesystem::path temp, std::filesystem::path final_path)
        : file_(file), temp_(std::move(temp)), final_(std::move(final_path)) {}

    std::FILE* file_ = nullptr;
    std::filesystem::path temp_;
    std::filesystem::path final_;
    std::uint64_t size_ = 0;
    bool failed_ = false;
};

}  // namespace kolvia::devsim
