#pragma once
// Where release files are cached for this user. Only computed: nothing is created or read.

#include <string>

namespace kolvia::releases {

// The per-user cache directory joined with "Kolvia Finder" and "releases". On Linux the cache directory is
// XDG_CACHE_HOME, else $HOME/.cache; on Windows it is LocalAppData. When that is unset or empty, the temporary
// directory takes its place.
std::string releaseCacheDir();

// The per-user cache directory of this platform, or the temporary directory; cache_dir_<platform>.cpp.
std::string userCacheDir();

}  // namespace kolvia::releases
