/*
 * Joins kolvia-finder onto the data and cache bases that xdgBaseDir picks, giving WebDirs its two
 * paths.
 */
#include "bridge/web_dirs.h"
#include "core/xdg_dirs.h"

namespace kolvia::bridge {

WebDirs webDirs() {
    return {
        .data = (xdgBaseDir("XDG_DATA_HOME", ".local/share") / "kolvia-finder").string(),
        .cache = (xdgBaseDir("XDG_CACHE_HOME", ".cache") / "kolvia-finder").string(),
    };
}

}  // namespace kolvia::bridge
