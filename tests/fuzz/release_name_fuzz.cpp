// File names as the release server lists them, against the pattern of every release kind. A matching name
// becomes a file name in the download cache, so beyond not crashing: no name that matches can leave the cache
// folder or hide a line break, and the numbers read out of it are never negative.
#include <cstdint>
#include <string_view>

#include "releases/sources.h"
#include "tests/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    for (const std::string_view kind : kolvia::releases::kinds) {
        const auto numbers = kolvia::releases::sourceOf(kind)->file->match(name);
        if (!numbers) continue;
        FUZZ_CHECK(name.find_first_of(std::string_view("/\\\0\r\n", 5)) == std::string_view::npos);
        FUZZ_CHECK(!name.starts_with("."));
        for (const std::int64_t number : *numbers) FUZZ_CHECK(number >= 0);
    }
    return 0;
}
