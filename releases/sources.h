#pragma once
// Where the release files of each kind lie on the release server and which names they have.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "releases/pattern.h"

namespace kolvia::releases {

// How the files of one kind are found.
struct Source {
    std::string_view kind;
    std::string_view devType;  // "Lumox" or "Halvo"
    std::string_view path;     // server directory, starting and ending with a slash
    const FilePattern* file;   // whole-name pattern with major, minor and patch groups

    // "https://" + releaseHost() + path: the directory URL, ending in a slash.
    std::string base() const;
};

// The fixed order of the kinds; it decides which directory is listed for a device type and the order of
// Latest's result.
inline constexpr std::array<std::string_view, 4> kinds{"lumox", "tar", "halvoimg", "raucb"};

// The source of a kind, or nullptr for a text that is not a kind (exact, case-sensitive).
const Source* sourceOf(std::string_view kind);

// The version "major.minor.patch" that a release file name of deviceType holds (the first of its kinds whose
// pattern the name matches), or nullopt.
std::optional<std::string> versionInName(std::string_view deviceType, std::string_view name);

// The release server host, "name" or "name:port": the build setting, unless a test pointed it elsewhere.
std::string releaseHost();

// Test seam: points every base at another host (a loopback fixture); an empty text restores the build setting.
// Set it before any release operation runs, not while one does.
void setReleaseHostForTesting(std::string host);

}  // namespace kolvia::releases
