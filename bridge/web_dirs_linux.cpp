#include <cstdlib>
#include <filesystem>
#include <optional>

#include "bridge/web_dirs.h"

namespace kolvia::bridge {
namespace {

namespace fs = std::filesystem;

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> absoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    fs::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

fs::path baseDir(const char* xdgName, const char* underHome) {
    if (auto xdg = absoluteEnv(xdgName)) return *xdg;
    if (auto home = absoluteEnv("HOME")) return *home / underHome;
    std::error_code ignored;
    auto temp = fs::temp_directory_path(ignored);
    return ignored ? fs::path("/tmp") : temp;
}

}  // namespace

WebDirs webDirs() {
    return {
        .data = (baseDir("XDG_DATA_HOME", ".local/share") / "kolvia-finder").string(),
        .cache = (baseDir("XDG_CACHE_HOME", ".cache") / "kolvia-finder").string(),
    };
}

}  // namespace kolvia::bridge
