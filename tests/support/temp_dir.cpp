/*
 * Creates a uniquely named folder under the temporary directory and removes it with all its
 * contents on destruction.
 */
#include "tests/support/temp_dir.h"

#include <fmt/format.h>

#include <random>
#include <stdexcept>
#include <system_error>

namespace kolvia::test {

TempDir::TempDir() {
    const auto base = std::filesystem::temp_directory_path();
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        // 24 random bits printed as six hex digits, zero-padded, for example "kolvia-test-00a3f1".
        const auto candidate = base / fmt::format("kolvia-test-{:06x}", random() & 0xFFFFFF);
        std::error_code error;
        // create_directory is false for a name that exists, so two tests never share a folder.
        if (std::filesystem::create_directory(candidate, error)) {
            path_ = candidate;
            return;
        }
        // No error with false means the name was taken; try another of the 100 names.
        if (error) throw std::system_error(error, "create_directory " + candidate.string());
    }
    throw std::runtime_error("no free temporary directory name under " + base.string());
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Errors are ignored, so a destructor never throws.
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace kolvia::test
