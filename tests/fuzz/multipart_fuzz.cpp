// The simulated device's reader of an upload form. The input is "<chunk byte><Content-Type value>\n<body>": the
// body is read once whole and once in chunks of 1 to 256 bytes. Beyond not crashing: a boundary is usable, an
// unquoted text is never longer than its quoted form, both readings agree on everything, and the file's bytes
// never hold the closing delimiter.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devsim/multipart.h"
#include "tests/fuzz/check.h"

namespace {

namespace devsim = kolvia::devsim;

// Below the reader's limit on part headers, which a whole body and a chunked one reach at different points.
constexpr std::size_t maxCompared = 16 * 1024;

struct Reading {
    std::optional<std::string> error;
    std::string file;
    std::vector<std::string> headers;
    std::string field;
    std::optional<std::string> filename;
    bool operator==(const Reading&) const = default;
};

Reading read(const std::string& boundary, std::string_view body, std::size_t chunk) {
    Reading out;
    devsim::MultipartReader reader(
        boundary, [] { return devsim::Expected<void>{}; },
        [&](std::string_view bytes) {
            out.file.append(bytes);
            return true;
        });
    for (std::size_t at = 0; at < body.size() && !out.error; at += chunk) {
        if (auto fed = reader.feed(body.substr(at, chunk)); !fed) out.error = fed.error();
    }
    if (!out.error) {
        if (auto finished = reader.finish(); !finished) out.error = finished.error();
    }
    out.headers = reader.header_lines();
    out.field = reader.field_name();
    out.filename = reader.filename();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t chunk = std::size_t{data[0]} + 1;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t newline = rest.find('\n');
    const std::string_view contentType = rest.substr(0, newline);
    const std::string_view body = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);

    if (const auto unquoted = devsim::unquote(contentType)) FUZZ_CHECK(unquoted->size() <= contentType.size());
    const auto boundary = devsim::multipart_boundary(contentType);
    if (!boundary) return 0;
    FUZZ_CHECK(!boundary->empty() && boundary->size() <= 70);

    const Reading whole = read(*boundary, body, body.size() + 1);
    FUZZ_CHECK(!whole.file.contains("\r\n--" + *boundary));
    if (body.size() <= maxCompared) FUZZ_CHECK(read(*boundary, body, chunk) == whole);
    return 0;
}
