/*
 * Picks a per-user base directory from an absolute environment variable, then from $HOME, then the
 * system temporary directory.
 */
#include "core/xdg_dirs.h"

#include <cstdlib>
#include <optional>

namespace kolvia {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> absoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    fs::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

}  // namespace

fs::path xdgBaseDir(const char* variable, const char* underHome) {
    if (auto xdg = absoluteEnv(variable)) return *xdg;
    if (auto home = absoluteEnv("HOME")) return *home / underHome;
    std::error_code ignored;
    auto temp = fs::temp_directory_path(ignored);
    // If the library cannot give a temporary directory, /tmp is used, so no error reaches the
    // caller.
    return ignored ? fs::path("/tmp") : temp;
}

}  // namespace kolvia
