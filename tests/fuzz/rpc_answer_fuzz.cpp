// A device's answer body to a JSON-RPC call, decoded as the scan and the updates decode it, then read by each
// query of the device table. Beyond not crashing: a failure names its method, every value read out of an answer
// is valid UTF-8, and what the page and the log get of a value or an error is too, the log line a single line.
#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::string_view method = "getNetworkSettings";
    auto result = net::decodeRpcAnswer(method, body);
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
