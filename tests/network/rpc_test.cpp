// The JSON-RPC client against a loopback HTTP server that records what it receives.
#include "network/rpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/network/fakes.h"

namespace kolvia::network {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Each test makes its own client after its server, so that the client's kept-alive connections are closed before
// the server stops.
constexpr http::ClientOptions clientOptions{.timeout = 3s};

// A device whose every method answers with the same status and body.
fakes::RpcAnswer answer(int status, std::string body) {
    // The fake server calls its handler for each request, and every handler here ignores the
    // method and request, so one status and body answer every call.
    return {status, std::move(body)};
}

// Wraps a JSON value in a success envelope with the fixed id "1"; for example, result("true")
// gives {"jsonrpc":"2.0","id":"1","result":true}. The OtherId case shows that the client accepts
// an id that differs from the one it sent.
std::string result(const std::string& json) {
    return R"({"jsonrpc":"2.0","id":"1","result":)" + json + "}";
}
// rpcError(-32601, "no such") gives {"jsonrpc":"2.0","id":"1","error":{"code":-32601,"message":"no
// such"}}. The message is pasted in without escaping, so callers pass only plain text.
std::string rpcError(int code, const std::string& message) {
    return R"({"jsonrpc":"2.0","id":"1","error":{"code":)" + std::to_string(code) + R"(,"message":")" + message +
           "\"}}";
}

TEST(RpcRequestBody, IsCompactWithMembersInOrder) {
    struct Case {
        std::string method;
        std::vector<json::OrderedJson> params;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"getHostname", {}, R"({"jsonrpc":"2.0","method":"getHostname","id":"417"})"},
        {"offlineUpdate",
         {"fw.raucb", 3},
         R"({"jsonrpc":"2.0","method":"offlineUpdate","params":["fw.raucb",3],"id":"417"})"},
        {"set", {"<a & b>"}, R"({"jsonrpc":"2.0","method":"set","params":["\u003ca \u0026 b\u003e"],"id":"417"})"},
    };
    // "417" is the request id. It is passed as text and appears quoted in the body.
    for (const auto& c : cases) EXPECT_EQ(rpcRequestBody(c.method, c.params, "417"), c.body) << c.method;
}

// The fake records each request body in the order it arrives, so the two calls below must show up
// in this order. The id is matched as 1 to 5 decimal digits because the client chooses it.
TEST(CallRPC, SendsTheExactBodyWithADecimalTextId) {
    fakes::RpcServer device("127.0.0.1", 0, [](auto&, auto&) { return answer(200, result("true")); });
    const http::Client client(clientOptions);

    ASSERT_TRUE(callRPC(Context::background(), client, device.host(), "getHostname").has_value());
    // value() succeeds only when callRPCBool decoded the result true as a bool. The outer
    // ASSERT_TRUE then checks that this bool is true.
    ASSERT_TRUE(callRPCBool(Context::background(), client, device.host(), "offlineUpdate", {"x.raucb"}).value());

    EXPECT_THAT(device.bodies(),
                ElementsAre(MatchesRegex(R"(\{"jsonrpc":"2\.0","method":"getHostname","id":"[0-9]{1,5}"\})"),
                            MatchesRegex(R"(\{"jsonrpc":"2\.0","method":"offlineUpdate","params":\["x\.raucb"\],)"
                                         R"("id":"[0-9]{1,5}"\})")));
}

struct AnswerCase {
    std::string name;
    int status;
    std::string body;
    std::string error;  // the whole expected text, or its start when it ends in "..."; empty: success
};

class AnswerTest : public ::testing::TestWithParam<AnswerCase> {};

// The cases show that the HTTP status plays no part in the verdict. A 500 carrying a result
// succeeds, while a 404 carrying HTML fails only because its body does not decode.
TEST_P(AnswerTest, IsJudgedByItsBodyAlone) {
    const AnswerCase& c = GetParam();
    fakes::RpcServer device("127.0.0.1", 0, [&](auto&, auto&) { return answer(c.status, c.body); });
    const http::Client client(clientOptions);

    // The same body decoded by the function an event loop calls gives the same outcome.
    for (const auto& outcome : {callRPC(Context::background(), client, device.host(), "getNetworkSettings"),
                                decodeRpcAnswer("getNetworkSettings", c.body)}) {
        // An empty expected error means the call must succeed.
        if (c.error.empty()) {
            EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
        } else if (c.error.ends_with("...")) {
            ASSERT_FALSE(outcome.has_value());
            // The three trailing dots are cut off and the rest must be a prefix. For example,
            // "getNetworkSettings: decoding response: ..." accepts any decoder message after that
            // prefix.
            EXPECT_THAT(outcome.error().message(), StartsWith(c.error.substr(0, c.error.size() - 3)));
        } else {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error().message(), c.error);
        }
    }
}

// nestedArrays(3) gives "[[[]]]", which is 2 × depth bytes, so 400,000 levels take 800,000 bytes.
std::string nestedArrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

std::string emptyObjects(std::size_t bytes) {
    // The loop appends ",{}" while the text plus 4 is shorter than bytes, then closes with "]".
    // For 1,000,000 it stops at 999,996 characters (333,332 objects), so the result is 999,997
    // bytes.
    std::string text = "[{}";
    while (text.size() + 4 < bytes) text += ",{}";
    return text + "]";
}

// The name lambda turns each case's name into the test's suffix, so a failure reads as, for
// example, Decoding/AnswerTest.IsJudgedByItsBodyAlone/EmptyBody.
INSTANTIATE_TEST_SUITE_P(
    Decoding, AnswerTest,
    ::testing::Values(
        AnswerCase{"NotFoundHtml", 404, "<html><body>404</body></html>", "getNetworkSettings: decoding response: ..."},
        AnswerCase{"EmptyBody", 200, "", "getNetworkSettings: decoding response: ..."},
        AnswerCase{
            "TopLevelArray", 200, "[1,2]",
            "getNetworkSettings: decoding response: json: cannot unmarshal array into value of type rpcResponse"},
        AnswerCase{
            "ErrorOfTheWrongType", 200, R"({"error":"boom"})",
            "getNetworkSettings: decoding response: json: cannot unmarshal string into field error of type rpcError"},
        AnswerCase{"ResultNull", 200, R"({"jsonrpc":"2.0","id":"1","result":null})",
                   "getNetworkSettings: empty result"},
        AnswerCase{"NeitherResultNorError", 200, R"({"jsonrpc":"2.0","id":"1"})", "getNetworkSettings: empty result"},
        AnswerCase{"ErrorWinsOverResult", 200, R"({"result":{"mac":"aa"},"error":{"code":-32000,"message":"busy"}})",
                   "getNetworkSettings: json-rpc error -32000: busy"},
        AnswerCase{"Status500WithErrorObject", 500, rpcError(-32603, "internal"),
                   "getNetworkSettings: json-rpc error -32603: internal"},
        AnswerCase{"Status500WithResult", 500, result(R"({"mac":"aa"})"), ""},
        AnswerCase{"OtherId", 200, R"({"jsonrpc":"2.0","id":"99999","result":{"mac":"aa"}})", ""},
        AnswerCase{"DataAfterTheValue", 200, result(R"({"mac":"aa"})") + "\ntrailing garbage", ""},
        AnswerCase{"MembersInAnotherLetterCase", 200, R"({"RESULT":{"mac":"aa"}})", ""},
        // About 800 KB, inside the size cap: a copy of the parsed value would recurse 400,000 times.
        AnswerCase{"ResultNestedTooDeep", 200, result(nestedArrays(400'000)),
                   "getNetworkSettings: decoding response: json: nested deeper than 64 levels"},
        AnswerCase{"ErrorNestedTooDeep", 200, R"({"error":{"code":1,"data":)" + nestedArrays(400'000) + "}}",
                   "getNetworkSettings: decoding response: json: nested deeper than 64 levels"},
        // 1 MiB that would take some 30 MB once parsed.
        AnswerCase{"ResultAmplified", 200, result(emptyObjects(1'000'000)),
                   "getNetworkSettings: decoding response: json: more than 10000 values"},
        AnswerCase{"Latin1InAMemberNeverRead", 200, result("{\"mac\":\"aa\",\"site\":\"S\xfc\x64\"}"), ""}),
    [](const auto& p) { return p.param.name; });

// find searches the error's chain for the RpcError code, even though the message gains the method
// prefix. number() then gives back the JSON-RPC code, here under a 500 status.
TEST(CallRPC, ErrorObjectStaysRecognisableThroughThePrefix) {
    fakes::RpcServer device("127.0.0.1", 0, [](auto&, auto&) { return answer(500, rpcError(-32601, "no such")); });
    const http::Client client(clientOptions);
    const auto outcome = callRPC(Context::background(), client, device.host(), "getNetworkSettings");
    ASSERT_FALSE(outcome.has_value());
    const Error* rpc = find(outcome.error(), ErrorCode::RpcError);
    ASSERT_NE(rpc, nullptr) << outcome.error().message();
    EXPECT_EQ(rpc->number(), -32601);
    EXPECT_EQ(outcome.error().message(), "getNetworkSettings: json-rpc error -32601: no such");
}

// Decoding and JSON-RPC errors start with the method name, but a failed connection must not.
TEST(CallRPC, TransportFailureComesUnprefixed) {
    // Nothing listens on this loopback address.
    const http::Client client(clientOptions);
    const auto outcome = callRPC(Context::background(), client, "127.77.201.1:1", "getHostname");
    ASSERT_FALSE(outcome.has_value());
    EXPECT_THAT(outcome.error().message(), ::testing::Not(StartsWith("getHostname")));
}

// The context is cancelled before the call starts. The outcome must still carry the Cancelled code
// rather than some other failure.
TEST(CallRPC, CancelledContextFailsWithTheCancellation) {
    fakes::RpcServer device("127.0.0.1", 0, [](auto&, auto&) { return answer(200, result("true")); });
    const http::Client client(clientOptions);
    auto [ctx, cancel] = withCancel(Context::background());
    cancel();
    const auto outcome = callRPC(ctx, client, device.host(), "getHostname");
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(is(outcome.error(), ErrorCode::Cancelled)) << outcome.error().message();
}

// One query against a device that answers every method with the same body.
struct QueryCase {
    std::string name;
    // Adapts one getter to a common signature, so that a single test body can drive getters that
    // take different arguments.
    std::function<Result<std::string>(const http::Client& client, const std::string& host)> query;
    std::string body;
    std::string value;
    std::string error;  // whole expected text; empty: success
};

class QueryTest : public ::testing::TestWithParam<QueryCase> {};

// Every method gets the same body, so the case checks only how the getter reads its member from
// the result.
TEST_P(QueryTest, ReadsItsMember) {
    const QueryCase& c = GetParam();
    fakes::RpcServer device("127.0.0.1", 0, [&](auto&, auto&) { return answer(200, c.body); });
    const http::Client client(clientOptions);

    const auto outcome = c.query(client, device.host());

    if (c.error.empty()) {
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
        EXPECT_EQ(*outcome, c.value);
    } else {
        // *outcome is evaluated only when the assertion fails, which happens exactly when a value
        // is present.
        ASSERT_FALSE(outcome.has_value()) << "value " << *outcome;
        EXPECT_EQ(outcome.error().message(), c.error);
    }
}

using Client = http::Client;
// Each adapter fixes the background context, and lumoxVersion also fixes the device type. This
// lets the getters fit QueryCase::query.
Result<std::string> mac(const Client& client, const std::string& host) {
    return getMAC(Context::background(), client, host);
}
Result<std::string> hostname(const Client& client, const std::string& host) {
    return getHostname(Context::background(), client, host);
}
Result<std::string> image(const Client& client, const std::string& host) {
    return getOSImage(Context::background(), client, host);
}
Result<std::string> lumoxVersion(const Client& client, const std::string& host) {
    return getVersion(Context::background(), client, host, "Lumox");
}

// The cases show that the getters differ. The hostname and image getters turn an unknown method
// (-32601) into an empty value, while the MAC getter reports it. A missing flavour or version
// gives an empty value, and a hostname of the wrong type fails without the method prefix. An
// invalid byte in a member that is read becomes U+FFFD, while the same byte in a member that is
// not read is ignored.
INSTANTIATE_TEST_SUITE_P(
    Queries, QueryTest,
    ::testing::Values(
        QueryCase{"Mac", mac, result(R"({"mac":"00:11:22:33:44:55","ip":"x"})"), "00:11:22:33:44:55", ""},
        QueryCase{"MacEmpty", mac, result(R"({"mac":""})"), "", ""},
        QueryCase{"MacAbsent", mac, result(R"({"ip":"x"})"), "", "getNetworkSettings: no mac in result"},
        QueryCase{"MacNull", mac, result(R"({"mac":null})"), "", "getNetworkSettings: no mac in result"},
        QueryCase{"MacMethodUnknown", mac, rpcError(-32601, "Method not found"), "",
                  "getNetworkSettings: json-rpc error -32601: Method not found"},
        QueryCase{"Hostname", hostname, result(R"({"hostname":"lumox-7"})"), "lumox-7", ""},
        QueryCase{"HostnameInLatin1", hostname, result("{\"hostname\":\"lumox-s\xfc\x64\"}"), "lumox-s\uFFFDd", ""},
        QueryCase{"MacBesideLatin1", mac, result("{\"mac\":\"02:4b\",\"site\":\"S\xfc\x64\"}"), "02:4b", ""},
        QueryCase{"HostnameMethodUnknown", hostname, rpcError(-32601, "Method not found"), "", ""},
        QueryCase{"HostnameOtherError", hostname, rpcError(-32000, "busy"), "",
                  "getHostname: json-rpc error -32000: busy"},
        QueryCase{"HostnameANumber", hostname, result(R"({"hostname":42})"), "",
                  "json: cannot unmarshal number into field hostname of type string"},
        QueryCase{"ImageFlavour", image, result(R"({"flavour":"industrial"})"), "industrial", ""},
        QueryCase{"ImageMethodUnknown", image, rpcError(-32601, "Method not found"), "", ""},
        QueryCase{"ImageFlavourAbsent", image, result(R"({"name":"x"})"), "", ""},
        QueryCase{"Version", lumoxVersion, result(R"({"backend":{"version":"2.4.1"},"other":1})"), "2.4.1", ""},
        QueryCase{"VersionWithoutBackend", lumoxVersion, result(R"({"frontend":{}})"), "", ""},
        QueryCase{"VersionWithoutVersion", lumoxVersion, result(R"({"backend":{}})"), "", ""}),
    [](const auto& p) { return p.param.name; });

// A Halvo device's version: which methods are sent, and what comes back.
struct VersionCase {
    std::string name;
    std::string type;
    // Chooses the answer from the method name, so that the light and full variants can answer
    // differently.
    std::function<fakes::RpcAnswer(const std::string& method)> device;
    // These are the methods the fake server received, in order. The test compares them even when
    // the call fails.
    std::vector<std::string> sent;
    std::string version;
    std::string error;  // a part of the expected error; empty: success
};

class VersionTest : public ::testing::TestWithParam<VersionCase> {};

// A Halvo device is asked getSettingsNoData first. It falls back to getSettings only when the
// answer carries an error object, whatever its code or status. An empty result, an undecodable
// body or a timeout ends the call after one request, and a Lumox device is asked getSettings
// alone.
TEST_P(VersionTest, FallsBackOnlyOnAnErrorObject) {
    const VersionCase& c = GetParam();
    fakes::RpcServer device("127.0.0.1", 0, [&](const std::string& method, auto&) { return c.device(method); });
    // 300 ms is well under the 700 ms the TimeOut case sleeps. So that case fails quickly, and the
    // list of sent methods can show that no fallback followed.
    const http::Client quick(http::ClientOptions{.timeout = 300ms});

    const auto outcome = getVersion(Context::background(), quick, device.host(), c.type);

    if (c.error.empty()) {
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
        EXPECT_EQ(*outcome, c.version);
    } else {
        ASSERT_FALSE(outcome.has_value()) << "version " << *outcome;
        // The expected error is used as a regular expression, so "timed out|[Tt]imeout" accepts
        // either wording.
        EXPECT_THAT(outcome.error().message(), ContainsRegex(c.error));
    }
    EXPECT_EQ(device.methods(), c.sent);
}

// settings("5.1") yields the result {"backend":{"version":"5.1"}}, from which getVersion reads
// backend.version.
fakes::RpcAnswer settings(const std::string& version) {
    return answer(200, result(R"({"backend":{"version":")" + version + R"("}})"));
}

INSTANTIATE_TEST_SUITE_P(
    Halvo, VersionTest,
    ::testing::Values(
        VersionCase{
            "LightVariantAnswers", "Halvo", [](auto&) { return settings("5.1"); }, {"getSettingsNoData"}, "5.1", ""},
        VersionCase{"UnknownMethodFallsBack",
                    "Halvo",
                    [](const std::string& m) {
                        // Only the light variant answers with an error object; the full variant
                        // then supplies 4.0.
                        return m == "getSettingsNoData" ? answer(200, rpcError(-32601, "no")) : settings("4.0");
                    },
                    {"getSettingsNoData", "getSettings"},
                    "4.0",
                    ""},
        VersionCase{"AnyErrorObjectFallsBack",
                    "Halvo",
                    [](const std::string& m) {
                        // Status 500 with the unusual code 7 still counts as an error object, so
                        // the fallback happens.
                        return m == "getSettingsNoData" ? answer(500, rpcError(7, "odd")) : settings("4.1");
                    },
                    {"getSettingsNoData", "getSettings"},
                    "4.1",
                    ""},
        VersionCase{"EmptyResultDoesNotFallBack",
                    "Halvo",
                    [](auto&) { return answer(200, R"({"result":null})"); },
                    {"getSettingsNoData"},
                    "",
                    "getSettingsNoData: empty result"},
        VersionCase{"UndecodableAnswerDoesNotFallBack",
                    "Halvo",
                    [](auto&) { return answer(200, "oops"); },
                    {"getSettingsNoData"},
                    "",
                    "getSettingsNoData: decoding response"},
        VersionCase{"TimeOutDoesNotFallBack",
                    "Halvo",
                    [](auto&) {
                        // The sleep outlasts the client's 300 ms timeout, so the client gives up
                        // before this answer is sent.
                        std::this_thread::sleep_for(700ms);
                        return settings("9");
                    },
                    {"getSettingsNoData"},
                    "",
                    "timed out|[Tt]imeout"},
        VersionCase{
            "LumoxAsksOnlyTheFullVariant", "Lumox", [](auto&) { return settings("2.0"); }, {"getSettings"}, "2.0", ""}),
    [](const auto& p) { return p.param.name; });

// The default port 80 is left out, and any other port is appended after a colon.
TEST(HttpHost, AddsPortAndBrackets) {
    EXPECT_EQ(httpHost("192.168.1.5", 80), "192.168.1.5");
    EXPECT_EQ(httpHost("192.168.1.5", 8080), "192.168.1.5:8080");
    // An address containing colons is put in brackets, so that a port could follow without being
    // confused with the address.
    EXPECT_EQ(httpHost("fe80::1", 80), "[fe80::1]");
}

}  // namespace
}  // namespace kolvia::network
