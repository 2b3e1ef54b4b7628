/*
 * Looks up a page file by exact path with a linear scan of the compiled table, or nullopt when
 * none matches.
 */
#include "browser/page_files.h"

#include <algorithm>

namespace kolvia::browser {

std::optional<PageFile> findPageFile(std::string_view path) {
    const auto files = pageFiles();
    const auto it = std::ranges::find(files, path, &PageFile::path);
    if (it == files.end()) return std::nullopt;
    return *it;
}

}  // namespace kolvia::browser
