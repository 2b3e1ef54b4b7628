// A device's answer body to a JSON-RPC call, read the way the client reads it: the first JSON value, its members
// in any letter case, and the records of the queries the device table needs.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "tests/fuzz/check.h"

namespace {

namespace json = kolvia::json;

void readRecord(const json::Json& result) {
    std::string text;
    for (const std::string_view name : {"mac", "hostname", "flavour"}) (void)json::read(result, name, text);
    if (const json::Json* backend = json::member(result, "backend")) (void)json::read(*backend, "version", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto answer = json::parseFirstValue(body);
    if (!answer) return 0;
    std::string version;
    (void)json::read(*answer, "jsonrpc", version);
    if (const json::Json* error = json::member(*answer, "error")) {
        std::int64_t code = 0;
        std::string message;
        (void)json::read(*error, "code", code);
        (void)json::read(*error, "message", message);
    }
    if (const json::Json* result = json::member(*answer, "result")) readRecord(*result);
    return 0;
}
