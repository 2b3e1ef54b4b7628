/*
 * Parses release file names against fixed RE2 patterns and reads out their three version numbers.
 * The constructor compiles the pattern once and aborts unless it compiles with exactly three
 * capture groups. Each match call then fills all three groups and converts each one with
 * readNumber.
 */
#include "releases/pattern.h"

#include <re2/re2.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace kolvia::releases {
namespace {

// The groups hold ASCII digits only, so the one way parsing can fail is a number beyond 64 bits.
std::int64_t readNumber(std::string_view digits) {
    std::int64_t value = 0;
    // from_chars reads plain base-10 digits, so leading zeros do no harm: "007" reads as 7.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // An over-long group saturates instead of failing: "99999999999999999999" reads as
    // 9223372036854775807.
    if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::int64_t>::max();
    (void)end;
    return value;
}

}  // namespace

FilePattern::FilePattern(std::string_view pattern) : text_(pattern) {
    RE2::Options options;
    options.set_case_sensitive(true);
    options.set_log_errors(false);
    re_ = std::make_unique<RE2>(re2::StringPiece(text_.data(), text_.size()), options);
    // match always passes three group outputs, so a pattern with any other group count is refused
    // here.
    if (!re_->ok() || re_->NumberOfCapturingGroups() != 3) {
        std::fprintf(stderr, "invalid release file pattern %s: %s\n", text_.c_str(), re_->error().c_str());
        std::abort();
    }
}

FilePattern::~FilePattern() = default;

std::optional<VersionNumbers> FilePattern::match(std::string_view name) const {
    re2::StringPiece groups[3];
    // FullMatch anchors at both ends, so a name with extra text before or after does not match.
    if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), *re_, &groups[0], &groups[1], &groups[2])) {
        return std::nullopt;
    }
    VersionNumbers numbers{};
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        numbers[i] = readNumber(std::string_view(groups[i].data(), groups[i].size()));
    }
    return numbers;
}

}  // namespace kolvia::releases
