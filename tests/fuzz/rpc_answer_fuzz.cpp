// A device's answer body to a JSON-RPC call, decoded as the scan and the updates decode it, then read by each
// query of the device table. Beyond not crashing: a failure names its method, every value read out of an answer
// is valid UTF-8, and what the page and the log get of a value or an error is too, the log line a single line.
// The HTTP client ends an answer where its first JSON value ends, found as the bytes arrive: the body cut there
// decodes exactly as the whole body does, however the bytes arrive.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_value_end.h"
#include "network/rpc.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/shown.h"

namespace {

namespace net = kolvia::network;
using kolvia::fuzz::checkShown;
using kolvia::fuzz::isValidUtf8;

void checkQuery(const kolvia::Result<std::string>& outcome) {
    if (outcome) {
        FUZZ_CHECK(isValidUtf8(*outcome));
        checkShown(*outcome);
    } else {
        checkShown(outcome.error().message());
    }
}

// Where the client stops reading, with the body arriving in two pieces cut at `cut`; nullopt when it reads on.
std::optional<std::size_t> valueEnd(std::string_view body, std::size_t cut) {
    kolvia::json::FirstValueEnd finder;
    if (const auto end = finder.feed(body.substr(0, cut))) return end;
    if (const auto end = finder.feed(body.substr(cut))) return cut + *end;
    return std::nullopt;
}

void checkCutAtTheValuesEnd(std::string_view method, std::string_view body,
                            const kolvia::Result<kolvia::json::Json>& whole, std::size_t cut) {
    const std::optional<std::size_t> end = valueEnd(body, cut);
    if (!end) return;
    FUZZ_CHECK(*end <= body.size());
    const auto prefix = net::decodeRpcAnswer(method, body.substr(0, *end));
    FUZZ_CHECK(prefix.has_value() == whole.has_value());
    if (prefix) {
        FUZZ_CHECK(*prefix == *whole);
    } else {
        FUZZ_CHECK(prefix.error().message() == whole.error().message());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::string_view method = "getNetworkSettings";
    auto result = net::decodeRpcAnswer(method, body);
    checkCutAtTheValuesEnd(method, body, result, size == 0 ? 0 : data[0] % (size + 1));
    if (!result) {
        FUZZ_CHECK(result.error().message().starts_with(std::string(method) + ": "));
        checkShown(result.error().message());
        return 0;
    }
    FUZZ_CHECK(!result->is_null());
    checkQuery(net::readMAC(*result));
    checkQuery(net::readVersion(*result));
    checkQuery(net::readHostname(*result));
    checkQuery(net::readOSImage(*result));
    if (const auto flag = net::readBool(*result); !flag) checkShown(flag.error().message());
    return 0;
}
