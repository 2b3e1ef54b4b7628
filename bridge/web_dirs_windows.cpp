#include <filesystem>
#include <system_error>

#include "bridge/web_dirs.h"
#include "core/environment.h"

namespace kolvia::bridge {
namespace {

// LocalAppData, where the release cache lives too ("Kolvia Finder\releases"); else the temporary folder.
std::string localAppData() {
    if (auto local = environmentVariable("LocalAppData"); !local.empty()) return local;
    std::error_code error;
    const std::u8string temp = std::filesystem::temp_directory_path(error).u8string();
    return std::string(temp.begin(), temp.end());
}

}  // namespace

WebDirs webDirs() {
    std::string base = localAppData();
    while (base.size() > 3 && (base.back() == '\\' || base.back() == '/')) base.pop_back();
    base += "\\Kolvia Finder";
    return {.data = base, .cache = base + "\\cache"};
}

}  // namespace kolvia::bridge
