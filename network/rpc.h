#pragma once
// The devices' JSON-RPC 2.0 interface at "/api" over plain HTTP, and the queries the device table needs.
//
// A JSON-RPC error object comes back as an Error with code ErrorCode::RpcError and number() set to its code,
// wrapped in the method name: find(err, ErrorCode::RpcError) sees it through any prefix.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http/client.h"
#include "core/json.h"
#include "network/answer.h"

namespace kolvia::network {

// The JSON-RPC code for an unknown method.
inline constexpr std::int64_t rpcMethodNotFound = -32601;

// The request body: compact, members in the order jsonrpc, method, params (only when given), id; id is a decimal
// text. Exposed for tests.
std::string rpcRequestBody(std::string_view method, const std::vector<json::OrderedJson>& params, std::string_view id);

// Makes one call to the device at host (an IP address, or "host:port" where the HTTP port is not 80; an IPv6
// address in brackets) and returns the answer's "result", never null. The HTTP status is not looked at.
Result<json::Json> callRPC(const Context& ctx, const http::Client& client, std::string_view host,
                           std::string_view method, const std::vector<json::OrderedJson>& params = {});

// The result of "offlineUpdate" and other calls that answer true or false.
Result<bool> callRPCBool(const Context& ctx, const http::Client& client, std::string_view host, std::string_view method,
                         const std::vector<json::OrderedJson>& params = {});

Result<std::string> getMAC(const Context& ctx, const http::Client& client, std::string_view host);
Result<std::string> getVersion(const Context& ctx, const http::Client& client, std::string_view host,
                               std::string_view deviceType);
// Both give "" and no error when the device has no such method.
Result<std::string> getHostname(const Context& ctx, const http::Client& client, std::string_view host);
Result<std::string> getOSImage(const Context& ctx, const http::Client& client, std::string_view host);

// The pieces of callRPC and of the queries, for callers that send the requests themselves (an event loop): build
// the request, collect its body in an AnswerBody (network/answer.h), decode it, read the query's member.

// A POST of the call to host's "/api", with a fresh id, whose answer ends with its first JSON value.
http::Request rpcRequest(std::string_view host, std::string_view method,
                         const std::vector<json::OrderedJson>& params = {});

// What an answer's body says: its "result", never null, or the call's error. "<method>: decoding response: <why>"
// when the body is no JSON-RPC answer, was cut at maxAnswerBytes before its value ended, or passes a bound of
// answerLimits; "<method>: json-rpc error <code>: <message>" for an error object (ErrorCode::RpcError inside);
// "<method>: empty result" when it carries neither. The value is moved out of the parsed answer, never copied:
// a copy of a JSON value recurses.
Result<json::Json> decodeRpcAnswer(std::string_view method, std::string_view body);
Result<json::Json> decodeRpcAnswer(std::string_view method, const AnswerBody& body);

// What each query reads from its call's result: getMAC from "getNetworkSettings", getVersion from "getSettings"
// or "getSettingsNoData", getHostname from "getHostname", getOSImage from "getImageInfo". Their errors carry no
// method prefix, except "getNetworkSettings: no mac in result".
Result<std::string> readMAC(const json::Json& result);
Result<std::string> readVersion(const json::Json& result);
Result<std::string> readHostname(const json::Json& result);
Result<std::string> readOSImage(const json::Json& result);
Result<bool> readBool(const json::Json& result);

// A Halvo's version: a "getSettingsNoData" that failed with this error is asked again as "getSettings" (any JSON-RPC
// error object; not a transport failure or an undecodable answer).
bool asksFullSettingsAfter(const Error& err);

// getHostname and getOSImage: an unknown method (JSON-RPC error -32601) is no failure, just no value.
Result<std::string> unknownMethodIsEmpty(Result<std::string> outcome);

// The host part of a device's URL: the address itself (IPv6 in brackets), with ":port" unless port is 80.
std::string httpHost(std::string_view ip, std::uint16_t port);

}  // namespace kolvia::network
