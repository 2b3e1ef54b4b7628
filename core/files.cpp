/*
 * Splits and joins paths through the platform's isSeparator and preferredSeparator, so the same
 * code serves Linux and Windows.
 */
#include "core/files.h"

namespace kolvia::files {

std::pair<std::string, std::string> splitPath(std::string_view path) {
    std::size_t cut = path.size();
    while (cut > 0 && !isSeparator(path[cut - 1])) --cut;
    if (cut == 0) return {".", std::string(path)};
    const std::string_view name = path.substr(cut);
    // A lone leading separator is kept as the folder: "/c" gives "/" and "c", not an empty folder.
    if (cut == 1) return {std::string(path.substr(0, 1)), std::string(name)};
    return {std::string(path.substr(0, cut - 1)), std::string(name)};
}

std::string joinPath(std::string_view dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    if (isSeparator(dir.back())) return fmt::format("{}{}", dir, name);
    return fmt::format("{}{}{}", dir, preferredSeparator(), name);
}

}  // namespace kolvia::files
