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
Result<bool> callRPCBool(const Context& ctx, const http::Client& client, std::string_view host,
                         std::string_view method, const std::vector<json::OrderedJson>& params = {});

Result<std::string> getMAC(const Context& ctx, const http::Client& client, std::string_view host);
Result<std::string> getVersion(const Context& ctx, const http::Client& client, std::string_view host,
                               std::string_view deviceType);
// Both give "" and no error when the device has no such method.
Result<std::string> getHostname(const Context& ctx, const http::Client& client, std::string_view host);
Result<std::string> getOSImage(const Context& ctx, const http::Client& client, std::string_view host);

// The host part of a device's URL: the address itself (IPv6 in brackets), with ":port" unless port is 80.
std::string httpHost(std::string_view ip, std::uint16_t port);

}  // namespace kolvia::network
