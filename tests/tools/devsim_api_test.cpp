// JSON-RPC at "/api": answer shapes per device type, unknown methods, absent members and HTTP faults.

#include <gtest/gtest.h>

#include "clients.h"
#include "devsim/device.h"
#include "loopback_device.h"

namespace {

using namespace std::chrono_literals;
using namespace kolvia::devsim;
using devsim_test::rpc;
using devsim_test::start_device;
using nlohmann::json;

// Both ports are 0 and the tests later read them back through the device (http_port()) rather than
// using the configured values. The version differs per type, so an answer shows which device
// replied.
DeviceConfig on_loopback(DeviceType type) {
    DeviceConfig c;
    c.ip = "127.0.0.1";
    c.type = type;
    c.ssh_port = 0;
    c.http_port = 0;
    c.mac = "02:4b:56:00:00:2a";
    c.version = type == DeviceType::Lumox ? "1.9.0" : "2.4.1";
    c.hostname = "unit-42";
    c.flavour = "legacy";
    c.store_dir = std::filesystem::temp_directory_path() / "devsim-tests" / "api";
    return c;
}

// One request and the answer it must produce. An empty pointer means the method must be unknown to
// that type and answered with a -32601 error.
struct MethodCase {
    DeviceType type;
    const char* method;
    const char* pointer;   // JSON pointer into "result", or "" when an error is expected
    const char* expected;  // the text there
};

TEST(DevsimApi, EachMethodAnswersWithTheShapeTheClientReads) {
    auto lumox = start_device(on_loopback(DeviceType::Lumox));
    auto halvo = start_device(on_loopback(DeviceType::Halvo));
    ASSERT_TRUE(lumox && halvo);
    // Lumox answers getNetworkSettings, getSettings and getHostname but not getSettingsNoData,
    // getImageInfo or offlineUpdate; Halvo answers the reverse set apart from getHostname and an
    // invented name.
    const MethodCase cases[] = {
        {DeviceType::Lumox, "getNetworkSettings", "/mac", "02:4b:56:00:00:2a"},
        {DeviceType::Lumox, "getSettings", "/backend/version", "1.9.0"},
        {DeviceType::Lumox, "getHostname", "/hostname", "unit-42"},
        {DeviceType::Lumox, "getSettingsNoData", "", ""},
        {DeviceType::Lumox, "getImageInfo", "", ""},
        {DeviceType::Lumox, "offlineUpdate", "", ""},
        {DeviceType::Halvo, "getNetworkSettings", "/mac", "02:4b:56:00:00:2a"},
        {DeviceType::Halvo, "getSettingsNoData", "/backend/version", "2.4.1"},
        {DeviceType::Halvo, "getSettings", "/backend/version", "2.4.1"},
        {DeviceType::Halvo, "getImageInfo", "/flavour", "legacy"},
        {DeviceType::Halvo, "getHostname", "", ""},
        {DeviceType::Halvo, "noSuchMethod", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(to_string(c.type)) + " " + c.method);
        // Both devices run at once, and each case is sent to the one of its type.
        const Device& device = c.type == DeviceType::Lumox ? *lumox : *halvo;
        auto answer = rpc("127.0.0.1", device.http_port(), c.method);
        // JSON-RPC errors come back with HTTP 200 as well, so the status is the same for every
        // case.
        ASSERT_EQ(answer.http.status, 200);
        ASSERT_TRUE(answer.body.is_object()) << answer.http.body;
        EXPECT_EQ(answer.body["jsonrpc"], "2.0");
        EXPECT_EQ(answer.body["id"], "417");  // echoed as sent, a string
        if (*c.pointer != '\0') {
            EXPECT_FALSE(answer.body.contains("error"));
            // at() throws when the pointer path is absent, which fails the case with the missing
            // path instead of comparing against null.
            EXPECT_EQ(answer.body["result"].at(json::json_pointer(c.pointer)), c.expected);
        } else {
            EXPECT_FALSE(answer.body.contains("result"));
            EXPECT_EQ(answer.body["error"]["code"], -32601);
            EXPECT_EQ(answer.body["error"]["message"], "Method not found");
        }
    }
    // Every request is remembered byte for byte, for tests of the client's request format.
    auto calls = lumox->rpc_calls();
    // Six Lumox cases were sent, so six calls were recorded, including the three answered with
    // "Method not found".
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].method, "getNetworkSettings");
    // The recorded text has no "params" key because rpc leaves a null params out, and "id" follows
    // "method" in insertion order.
    EXPECT_EQ(calls[0].body, R"({"jsonrpc":"2.0","method":"getNetworkSettings","id":"417"})");
    EXPECT_EQ(calls[0].content_type, "application/json");
    EXPECT_TRUE(calls[0].params.is_null());
}

TEST(DevsimApi, UnknownMethodsAndAbsentMembersAreConfigurable) {
    DeviceConfig config = on_loopback(DeviceType::Halvo);
    // getSettingsNoData becomes unknown even though Halvo normally answers it.
    config.unknown_methods = {"getSettingsNoData"};
    // mac is reset to absent, while flavour is set to an empty string; the two must look different
    // on the wire.
    config.mac.reset();
    config.flavour = "";
    auto halvo = start_device(config);
    ASSERT_TRUE(halvo);
    const auto port = halvo->http_port();

    // The fallback the client takes: NoData unknown, the full settings still there.
    EXPECT_EQ(rpc("127.0.0.1", port, "getSettingsNoData").body["error"]["code"], -32601);
    EXPECT_EQ(rpc("127.0.0.1", port, "getSettings").body["result"]["backend"]["version"], "2.4.1");

    auto network = rpc("127.0.0.1", port, "getNetworkSettings").body;
    ASSERT_TRUE(network["result"].is_object()) << network;
    EXPECT_FALSE(network["result"].contains("mac"));  // absent, not an empty text
    // An empty flavour is still sent as an empty string, unlike the absent mac.
    EXPECT_EQ(rpc("127.0.0.1", port, "getImageInfo").body["result"]["flavour"], "");
}

TEST(DevsimApi, HttpFaultsChangeWhatTheClientReceives) {
    // One fault kind and what curl and the JSON parser make of the device's answer to it.
    struct Case {
        FaultKind kind;
        long status;
        const char* curl_error_part;  // "" when the transfer must succeed; "*" for a reset seen at any point
        bool json_body;
    };
    const Case cases[] = {
        {FaultKind::Error500, 500, "", true},
        {FaultKind::Garbage, 200, "", false},
        {FaultKind::Empty, 200, "", false},
        {FaultKind::Huge, 200, "", true},
        // The RST may beat curl's connect check ("Couldn't connect") or its first read ("reset by peer").
        {FaultKind::Reset, 0, "*", false},
        {FaultKind::Silent, 0, "timed out", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(to_string(c.kind)));
        DeviceConfig config = on_loopback(DeviceType::Halvo);
        config.http_fault.kind = c.kind;
        // 3u << 20 is 3,145,728 bytes (3 MiB); it only matters to the Huge case.
        config.http_fault.huge_bytes = 3u << 20;
        auto device = start_device(config);
        ASSERT_TRUE(device);
        // The 700 ms limit is what makes Silent end with a curl timeout rather than wait out the
        // default of 10 s.
        auto answer = rpc("127.0.0.1", device->http_port(), "getImageInfo", nullptr, 700ms);
        // Status 0 means no HTTP response was read at all.
        EXPECT_EQ(answer.http.status, c.status);
        if (*c.curl_error_part == '\0') {
            EXPECT_EQ(answer.http.curl_error, "");
        } else if (std::string_view(c.curl_error_part) == "*") {
            const auto& e = answer.http.curl_error;
            EXPECT_TRUE(e.find("reset by peer") != std::string::npos || e.find("Couldn't connect") != std::string::npos)
                << e;
        } else {
            EXPECT_NE(answer.http.curl_error.find(c.curl_error_part), std::string::npos) << answer.http.curl_error;
        }
        // json_body says whether the body parsed as JSON; Garbage and Empty answer 200 with a body
        // that does not parse.
        EXPECT_EQ(!answer.body.is_discarded(), c.json_body) << answer.http.body.substr(0, 200);
        if (c.kind == FaultKind::Error500) {
            // A 500 answer still carries a JSON-RPC error object, code -32603.
            EXPECT_EQ(answer.body["error"]["code"], -32603);
        }
        if (c.kind == FaultKind::Huge) {
            EXPECT_EQ(answer.http.body.size(), 3u << 20);
            EXPECT_EQ(answer.body["result"]["flavour"], "legacy");  // still a valid answer, just enormous
        }
    }
}

// The fault's "only" set limits the 1500 ms delay to getHostname.
TEST(DevsimApi, FaultLimitedToOneMethodLeavesTheOthersAlone) {
    DeviceConfig config = on_loopback(DeviceType::Lumox);
    config.http_fault.kind = FaultKind::Slow;
    config.http_fault.delay = 1500ms;
    config.http_fault.only = {"getHostname"};
    auto device = start_device(config);
    ASSERT_TRUE(device);
    // getSettings answers within a 1 s limit because the delay does not apply to it.
    EXPECT_EQ(rpc("127.0.0.1", device->http_port(), "getSettings", nullptr, 1s).body["result"]["backend"]["version"],
              "1.9.0");
    // A 500 ms limit against the 1500 ms delay forces a curl timeout.
    auto slow = rpc("127.0.0.1", device->http_port(), "getHostname", nullptr, 500ms);
    EXPECT_NE(slow.http.curl_error.find("timed out"), std::string::npos) << slow.http.curl_error;
}

}  // namespace
