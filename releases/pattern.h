#pragma once
// File-name patterns of release kinds. This is the one place that includes <re2/re2.h>; everything else sees
// only FilePattern and the numbers it reads out of a name.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace kolvia::releases {

// Major, minor and patch as read from a file name.
using VersionNumbers = std::array<std::int64_t, 3>;

// An RE2 pattern with three capture groups that a whole file name must match, case-sensitively.
class FilePattern {
public:
    // Aborts on an invalid pattern: the patterns are fixed in the program, so a bad one is a build fault.
    explicit FilePattern(std::string_view pattern);
    ~FilePattern();
    FilePattern(const FilePattern&) = delete;
    FilePattern& operator=(const FilePattern&) = delete;

    // The three captured numbers when name matches as a whole; leading zeros are allowed, and a number too large
    // for 64 bits reads as the largest signed 64-bit value.
    std::optional<VersionNumbers> match(std::string_view name) const;
    bool matches(std::string_view name) const { return match(name).has_value(); }

    const std::string& text() const { return text_; }

private:
    std::string text_;
    std::unique_ptr<re2::RE2> re_;
};

}  // namespace kolvia::releases
