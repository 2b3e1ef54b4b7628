// The queries of one found device as the scan sends them: which methods, in which order, with which fallback, what
// they fill in and what they log. Answers are handed in directly; no server is needed.
#include "network/scan_queries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/log.h"
#include "tests/support/regex_matcher.h"

namespace kolvia::network {
namespace {

using test::MatchesRegex;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// What a device answers to a method: a body, or the HTTP client's error (a time-out, a refusal).
using Reply = Result<http::Response>;

// Builds a status-200 response around any body text, so malformed bodies such as "[]" reach the
// query's decoding the same way as valid JSON-RPC replies do.
Reply body(std::string text) {
    http::Response response;
    response.head.status = 200;
    response.body = std::move(text);
    return response;
}
// Wraps a JSON value as the result of a JSON-RPC 2.0 reply; for example, {"mac":"02:aa"} becomes
// {"jsonrpc":"2.0","id":"1","result":{"mac":"02:aa"}}.
Reply result(const std::string& json) {
    return body(R"({"jsonrpc":"2.0","id":"1","result":)" + json + "}");
}
// An HTTP success whose body carries a JSON-RPC error object with message "no"; the
// EveryQueryFails case expects it logged as "json-rpc error -32603: no".
Reply rpcError(int code) {
    return body(R"({"jsonrpc":"2.0","id":"1","error":{"code":)" + std::to_string(code) + R"(,"message":"no"}})");
}
// No response at all, only the client's error; the HalvoLightSettingsTimedOut case expects its
// text logged unchanged after the address.
Reply transportError(std::string text) {
    return std::unexpected(Error(std::move(text)));
}

// The default reply for each method. A method asked but absent here makes healthy.at throw, so an
// unexpected query fails the test instead of passing silently.
const std::map<std::string, Reply> healthy = {
    {"getNetworkSettings", result(R"({"mac":"02:aa"})")},
    {"getSettingsNoData", result(R"({"backend":{"version":"2.4.1"}})")},
    {"getSettings", result(R"({"backend":{"version":"1.9.0"}})")},
    {"getHostname", result(R"({"hostname":"line-3"})")},
    {"getImageInfo", result(R"({"flavour":"ab"})")},
};

// Fields in order: case name, device type, replies that replace healthy ones, expected method
// order, expected Device and expected log text.
struct QueryCase {
    std::string name;
    std::string type;
    std::map<std::string, Reply> changes;  // replies that differ from a healthy device's
    std::vector<std::string> methods;      // asked, in order
    Device device;
    std::vector<std::string> logged;  // the log lines' text after the date and time, in order
};

class QueriesTest : public ::testing::TestWithParam<QueryCase> {};

// Drives the queries by hand: next() yields a request, take() hands back its reply, until done().
// The cap of 10 rounds stops a sequence that never finishes.
TEST_P(QueriesTest, AskInOrderAndFillWhatTheAnswersTell) {
    const QueryCase& c = GetParam();
    std::mutex mu;
    std::vector<std::string> logged;
    // The sink can be called from other threads, so appends are locked; 20 is the length of the
    // timestamp prefix.
    setLogOutputForTesting([&](std::string_view line) {
        std::lock_guard lock(mu);
        // "YYYY/MM/DD HH:MM:SS " comes first.
        logged.emplace_back(line.substr(20));
    });

    // Port 80 is left out of the URL checked below, while port 8080 appears in the URL in
    // RequestsAreTheBlockingClientsBytes.
    DeviceQueries queries("192.0.2.7", c.type, 80);
    std::vector<std::string> methods;
    for (int i = 0; i < 10 && !queries.done(); ++i) {
        const auto request = queries.next();
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->url, "http://192.0.2.7/api");
        // The reply is chosen by the method name read back from the request's own JSON body.
        const auto method = json::parse(*request->body)->at("method").get<std::string>();
        methods.push_back(method);
        const auto changed = c.changes.find(method);
        // A case's changed reply wins over the healthy one for that method.
        queries.take(changed != c.changes.end() ? changed->second : healthy.at(method));
    }
    // Restores the log output before the local vector it writes into goes out of scope.
    setLogOutputForTesting({});

    // Once done, no further request may come out.
    EXPECT_FALSE(queries.next().has_value());
    EXPECT_THAT(methods, ElementsAreArray(c.methods));
    EXPECT_EQ(std::move(queries).device(), c.device);
    EXPECT_THAT(logged, ElementsAreArray(c.logged));
}

// Device fields are IP, mac, type, version, hostname, flavour. A Halvo whose getSettingsNoData
// returns any error object falls back to getSettings and takes its version 1.9.0; a time-out gets
// no fallback and leaves the version empty.
INSTANTIATE_TEST_SUITE_P(
    Scan, QueriesTest,
    ::testing::Values(
        QueryCase{"Lumox",
                  "Lumox",
                  {},
                  {"getNetworkSettings", "getSettings", "getHostname"},
                  Device{"192.0.2.7", "02:aa", "Lumox", "1.9.0", "line-3", ""},
                  {}},
        QueryCase{"Halvo",
                  "Halvo",
                  {},
                  {"getNetworkSettings", "getSettingsNoData", "getImageInfo"},
                  Device{"192.0.2.7", "02:aa", "Halvo", "2.4.1", "", "ab"},
                  {}},
        QueryCase{"HalvoWithoutLightSettings",
                  "Halvo",
                  {{"getSettingsNoData", rpcError(-32601)}},
                  {"getNetworkSettings", "getSettingsNoData", "getSettings", "getImageInfo"},
                  Device{"192.0.2.7", "02:aa", "Halvo", "1.9.0", "", "ab"},
                  {}},
        QueryCase{"HalvoLightSettingsWithAnyErrorObject",
                  "Halvo",
                  {{"getSettingsNoData", rpcError(-32000)}},
                  {"getNetworkSettings", "getSettingsNoData", "getSettings", "getImageInfo"},
                  Device{"192.0.2.7", "02:aa", "Halvo", "1.9.0", "", "ab"},
                  {}},
        // A time-out is no sign of older software: the full settings are not asked.
        QueryCase{"HalvoLightSettingsTimedOut",
                  "Halvo",
                  {{"getSettingsNoData", transportError("Post \"http://192.0.2.7/api\": timed out")}},
                  {"getNetworkSettings", "getSettingsNoData", "getImageInfo"},
                  Device{"192.0.2.7", "02:aa", "Halvo", "", "", "ab"},
                  {"192.0.2.7: Post \"http://192.0.2.7/api\": timed out"}},
        QueryCase{"UnknownNameMethodsAreNoFailure",
                  "Lumox",
                  {{"getHostname", rpcError(-32601)}},
                  {"getNetworkSettings", "getSettings", "getHostname"},
                  Device{"192.0.2.7", "02:aa", "Lumox", "1.9.0", "", ""},
                  {}},
        // Each query runs after a failed one, and each failure has its line.
        QueryCase{"EveryQueryFails",
                  "Halvo",
                  {{"getNetworkSettings", result(R"({"ip":"192.0.2.7"})")},
                   {"getSettingsNoData", body("[]")},
                   {"getImageInfo", rpcError(-32603)}},
                  {"getNetworkSettings", "getSettingsNoData", "getImageInfo"},
                  Device{"192.0.2.7", "", "Halvo", "", "", ""},
                  {"192.0.2.7: getNetworkSettings: no mac in result",
                   "192.0.2.7: getSettingsNoData: decoding response: json: cannot unmarshal array into value of type "
                   "rpcResponse",
                   "192.0.2.7: getImageInfo: json-rpc error -32603: no"}}),
    [](const auto& p) { return p.param.name; });

// Checks the first request's raw shape: POST, the port in the URL when it is not 80, exactly one
// Content-Type header, and a body whose id is 1 to 5 digits.
TEST(DeviceQueries, RequestsAreTheBlockingClientsBytes) {
    DeviceQueries queries("192.0.2.8", "Lumox", 8080);
    const auto request = queries.next();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->url, "http://192.0.2.8:8080/api");
    EXPECT_THAT(request->headers, ElementsAre(http::Header{"Content-Type", "application/json"}));
    EXPECT_THAT(*request->body,
                MatchesRegex(R"(\{"jsonrpc":"2\.0","method":"getNetworkSettings","id":"[0-9]{1,5}"\})"));
}

}  // namespace
}  // namespace kolvia::network
