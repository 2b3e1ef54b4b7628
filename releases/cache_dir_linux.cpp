#include "core/xdg_dirs.h"
#include "releases/cache_dir.h"

namespace kolvia::releases {

std::string userCacheDir() {
    return xdgBaseDir("XDG_CACHE_HOME", ".cache").string();
}

}  // namespace kolvia::releases
