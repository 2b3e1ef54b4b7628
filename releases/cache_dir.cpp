/*
 * Builds the release cache path under the platform's per-user cache directory.
 */
#include "releases/cache_dir.h"

#include "core/files.h"

namespace kolvia::releases {

std::string releaseCacheDir() {
    return files::joinPath(files::joinPath(userCacheDir(), "Kolvia Finder"), "releases");
}

}  // namespace kolvia::releases
