#pragma once
// The built page tree, compiled into the program as a plain table (web/CMakeLists.txt generates its one
// definition), so that a carrier without GLib can serve it.

#include <optional>
#include <span>
#include <string_view>

namespace kolvia::browser {

struct PageFile {
    std::string_view path;   // inside the tree, from its root: "/index.html", "/assets/index-....js"
    std::string_view bytes;  // lives as long as the program
};

std::span<const PageFile> pageFiles();

// The file at path (as pagePath gives it), or nullopt.
std::optional<PageFile> findPageFile(std::string_view path);

}  // namespace kolvia::browser
