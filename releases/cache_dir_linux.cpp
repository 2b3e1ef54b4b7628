/*
 * Picks the Linux per-user cache directory from the environment, falling back to the system
 * temporary directory.
 */
#include <filesystem>

#include "core/environment.h"
#include "core/files.h"
#include "releases/cache_dir.h"

namespace kolvia::releases {

std::string userCacheDir() {
    if (auto xdg = environmentVariable("XDG_CACHE_HOME"); !xdg.empty()) return xdg;
    if (auto home = environmentVariable("HOME"); !home.empty()) return files::joinPath(home, ".cache");
    std::error_code ignored;
    auto temp = std::filesystem::temp_directory_path(ignored);
    // When temp_directory_path reports an error, "/tmp" is returned instead of an empty path.
    return ignored ? "/tmp" : temp.string();
}

}  // namespace kolvia::releases
