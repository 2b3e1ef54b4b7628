// What a device answers to an upload: the error text read out of a failed upload's answer, and the cut that
// keeps a long answer short in a message. Beyond not crashing: the cut keeps the start of the answer and its
// limit, and what the page and the log get of the error text is valid UTF-8, the log line a single line. (The
// cut counts bytes and may split a character; the page and the log replace what is left of it.)
#include <cstdint>
#include <string_view>

#include "network/upload.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/shown.h"

namespace {

constexpr std::size_t maxCutBytes = 200;
constexpr std::string_view ellipsis = "\u2026";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    const std::string cut = kolvia::network::cutText(answer);
    if (answer.size() <= maxCutBytes) {
        FUZZ_CHECK(cut == answer);
    } else {
        FUZZ_CHECK(cut.ends_with(ellipsis) && cut.size() <= maxCutBytes + ellipsis.size());
        FUZZ_CHECK(answer.starts_with(std::string_view(cut).substr(0, cut.size() - ellipsis.size())));
    }
    kolvia::fuzz::checkShown(kolvia::network::errorText(answer));
    return 0;
}
