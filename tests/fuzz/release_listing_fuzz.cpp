// The release server's directory listing: decoding and choosing the newest file of each kind. Beyond not
// crashing: every listed name is valid UTF-8, and what is chosen is a listed file (never a directory) whose name
// fits the kind, with a version of three numbers and a URL that ends in its name.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "releases/catalogue.h"
#include "releases/sources.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/shown.h"

namespace {

namespace rel = kolvia::releases;

bool isListedFile(const std::vector<rel::entry>& listing, const rel::Release& release) {
    return std::ranges::any_of(
        listing, [&](const rel::entry& e) { return !e.IsDir && e.Name == release.Name && e.Size == release.Size; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto listing = rel::parseListing(body);
    if (!listing) return 0;
    for (const rel::entry& e : *listing) FUZZ_CHECK(kolvia::fuzz::isValidUtf8(e.Name));
    for (const std::string_view kind : rel::kinds) {
        const auto release = rel::newest(kind, *listing);
        if (!release) continue;
        FUZZ_CHECK(release->Kind == kind);
        FUZZ_CHECK(isListedFile(*listing, *release));
        FUZZ_CHECK(rel::sourceOf(kind)->file->matches(release->Name));
        FUZZ_CHECK(std::ranges::count(release->Version, '.') == 2);
        FUZZ_CHECK(release->URL.ends_with(release->Name));
    }
    return 0;
}
