#include <windows.h>

#include "core/environment.h"
#include "core/wide_text_windows.h"
#include "releases/cache_dir.h"

namespace kolvia::releases {
namespace {

// GetTempPathW's folder (TMP, else TEMP, else USERPROFILE, else the Windows folder), without its final '\'.
std::string temporaryDirectory() {
    wchar_t buffer[MAX_PATH + 1] = {};
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
    std::wstring path(buffer, length <= MAX_PATH ? length : 0);
    while (path.size() > 3 && path.back() == L'\\') path.pop_back();
    return fromWide(path);
}

}  // namespace

std::string userCacheDir() {
    if (auto local = environmentVariable("LocalAppData"); !local.empty()) return local;
    return temporaryDirectory();
}

}  // namespace kolvia::releases
