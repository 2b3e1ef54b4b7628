// The side file that publishes a release's SHA-256 digest, as the release server serves it. Beyond not crashing:
// what is accepted is 64 lower-case hexadecimal digits found in the text, and what the page and the log get of a
// refusal is valid UTF-8, the log line a single line.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "releases/checksum.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/shown.h"

namespace {

constexpr std::string_view releaseName = "kolvia-halvo-2.1.0-amd64.tar";

bool isLowerHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool containsIgnoringCase(std::string_view text, const std::string& lower) {
    std::string folded(text);
    std::ranges::transform(folded, folded.begin(), [](char c) { return c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c; });
    return folded.find(lower) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto digest = kolvia::releases::parseChecksumFile(text, releaseName);
    if (!digest) {
        kolvia::fuzz::checkShown(digest.error().message());
        return 0;
    }
    FUZZ_CHECK(digest->size() == 64 && std::ranges::all_of(*digest, isLowerHex));
    FUZZ_CHECK(containsIgnoringCase(text, *digest));
    return 0;
}
