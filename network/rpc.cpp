/*
 * Calls JSON-RPC 2.0 methods on a device over HTTP POST to its /api path. rpcRequest builds the
 * request with a fresh id, postForBody collects the answer through an AnswerBody that may cut it,
 * and decodeAnswer parses the first JSON value and splits it into an error or a result. callRPC
 * chains these steps, and each get* function adds one method name plus a reader that checks the
 * result's shape. getVersion may try a lighter settings method first and fall back to the full one
 * on a JSON-RPC error, while getHostname and getOSImage turn a method-not-found error into an
 * empty string.
 */
#include "network/rpc.h"

#include <mutex>
#include <random>

#include "network/banner.h"

namespace kolvia::network {
namespace {

// Ids are drawn from one generator for the whole program; they only need to vary, not to be unpredictable.
std::string nextRequestId() {
    // These statics are built once. The mutex serialises draws because one mt19937 is shared by
    // every thread. Ids are decimal text from 0 to 99999, so repeats can happen.
    static std::mutex mu;
    static std::mt19937 generator{std::random_device{}()};
    static std::uniform_int_distribution<int> distribution(0, 99999);
    std::lock_guard lock(mu);
    return std::to_string(distribution(generator));
}

// Builds the message from the JSON value's type name and the record name.
std::unexpected<Error> notA(const json::Json& value, std::string_view record) {
    return fail("json: cannot unmarshal {} into value of type {}", json::typeName(value), record);
}

struct RpcResponse {
    std::optional<json::Json> result;
    std::optional<Error> error;
};

// Takes the answer apart; "result" is moved out of it.
Result<RpcResponse> decodeResponse(json::Json& answer) {
    RpcResponse response;
    // A null answer yields neither error nor result, which decodeAnswer reports as "empty result".
    if (answer.is_null()) return response;
    if (!answer.is_object()) return notA(answer, "rpcResponse");

    std::string version;
    // The version member is read but its value is never compared.
    TRY(json::read(answer, "jsonrpc", version));

    // A null error counts as absent.
    if (const json::Json* error = json::member(answer, "error"); error != nullptr && !error->is_null()) {
        if (!error->is_object()) {
            return fail("json: cannot unmarshal {} into field error of type rpcError", json::typeName(*error));
        }
        std::int64_t code = 0;
        std::string message;
        TRY(json::read(*error, "code", code));
        TRY(json::read(*error, "message", message));
        // The code is kept as a number as well as in the text, so unknownMethodIsEmpty can compare
        // it.
        response.error = Error(fmt::format("json-rpc error {}: {}", code, message), ErrorCode::RpcError, code);
    }
    if (json::Json* result = json::member(answer, "result"); result != nullptr && !result->is_null()) {
        // The result is moved out, which is why the answer is taken by non-const reference.
        response.result = std::move(*result);
    }
    return response;
}

enum class BodyEnd { Whole, Cut };

Result<json::Json> decodeAnswer(std::string_view method, std::string_view body, BodyEnd end) {
    auto value = json::parseFirstValue(body, answerLimits);
    // A body that failed to parse after being cut is reported as too large, in place of the
    // parser's own error.
    if (!value && end == BodyEnd::Cut) {
        return wrapf(Error(fmt::format("answer larger than {} bytes", maxAnswerBytes)), "{}: decoding response",
                     method);
    }
    json::Json parsed = TRY_WRAP(std::move(value), "{}: decoding response", method);
    RpcResponse response = TRY_WRAP(decodeResponse(parsed), "{}: decoding response", method);
    // An error object wins over a result in the same answer.
    if (response.error) return wrapf(*response.error, "{}", method);
    if (response.result) return std::move(*response.result);
    // For example, {"jsonrpc":"2.0","result":null} ends here.
    return wrapf(Error("empty result"), "{}", method);
}

// Reads the answer's body up to the end of its first JSON value, keeping at most maxAnswerBytes.
Result<AnswerBody> postForBody(const Context& ctx, const http::Client& client, const http::Request& request) {
    AnswerBody body;
    http::ResponseHandler handler;
    // Every response head is accepted, so any HTTP status goes on to the body.
    handler.head = [](const http::ResponseHead&) -> Status { return {}; };
    handler.body = [&](std::string_view chunk) { return body.append(chunk); };
    auto head = client.send(ctx, request, handler);
    // A failed send still returns the kept body when AnswerBody was cut, so the decoder can report
    // the size limit instead of the transport error.
    if (!head && !body.cut()) return std::unexpected(std::move(head).error());
    return body;
}

// A result that must be a JSON object to fill the record named `record`.
Status expectObject(const json::Json& result, std::string_view record) {
    if (!result.is_object()) return notA(result, record);
    return {};
}

// The member `name` of a single-member result record.
Result<std::string> readTextMember(const json::Json& result, std::string_view record, std::string_view name) {
    TRY(expectObject(result, record));
    std::string text;
    TRY(json::read(result, name, text));
    return text;
}

// "getSettings" and "getSettingsNoData" both answer {"backend": {"version": ...}}.
Result<std::string> callForVersion(const Context& ctx, const http::Client& client, std::string_view host,
                                   std::string_view method) {
    const json::Json result = TRY(callRPC(ctx, client, host, method));
    return readVersion(result);
}

}  // namespace

// Members keep their insertion order (jsonrpc, method, params, id), and params is left out when
// empty.
std::string rpcRequestBody(std::string_view method, const std::vector<json::OrderedJson>& params, std::string_view id) {
    json::OrderedJson request = json::OrderedJson::object();
    request["jsonrpc"] = "2.0";
    request["method"] = method;
    if (!params.empty()) request["params"] = json::OrderedJson(params);
    request["id"] = id;
    return json::dump(request);
}

std::string httpHost(std::string_view ip, std::uint16_t port) {
    std::string host = ip.find(':') != std::string_view::npos ? fmt::format("[{}]", ip) : std::string(ip);
    if (port != 80) host += fmt::format(":{}", port);
    return host;
}

http::Request rpcRequest(std::string_view host, std::string_view method, const std::vector<json::OrderedJson>& params) {
    http::Request request;
    request.method = "POST";
    request.url = fmt::format("http://{}/api", host);
    request.headers.emplace_back("Content-Type", "application/json");
    // Each request draws a new id.
    request.body = rpcRequestBody(method, params, nextRequestId());
    // Only the answer's first JSON value counts, so a device that keeps the body open after it still answers.
    request.bodyEnd = http::BodyEnd::FirstJsonValue;
    return request;
}

Result<json::Json> decodeRpcAnswer(std::string_view method, std::string_view body) {
    // A plain string counts as a whole body, so a parse failure is reported as it is.
    return decodeAnswer(method, body, BodyEnd::Whole);
}

Result<json::Json> decodeRpcAnswer(std::string_view method, const AnswerBody& body) {
    return decodeAnswer(method, body.text(), body.cut() ? BodyEnd::Cut : BodyEnd::Whole);
}

Result<json::Json> callRPC(const Context& ctx, const http::Client& client, std::string_view host,
                           std::string_view method, const std::vector<json::OrderedJson>& params) {
    // Transport failures return here, before any decoding.
    const AnswerBody body = TRY(postForBody(ctx, client, rpcRequest(host, method, params)));
    return decodeRpcAnswer(method, body);
}

Result<bool> callRPCBool(const Context& ctx, const http::Client& client, std::string_view host, std::string_view method,
                         const std::vector<json::OrderedJson>& params) {
    const json::Json result = TRY(callRPC(ctx, client, host, method, params));
    return readBool(result);
}

Result<std::string> readMAC(const json::Json& result) {
    TRY(expectObject(result, "networkSettings"));
    // A missing or null mac is an error, unlike a missing backend in readVersion.
    const json::Json* mac = json::member(result, "mac");
    if (mac == nullptr || mac->is_null()) return fail("getNetworkSettings: no mac in result");
    std::string text;
    TRY(json::read(result, "mac", text));
    return text;
}

Result<std::string> readVersion(const json::Json& result) {
    TRY(expectObject(result, "settingsResult"));
    const json::Json* backend = json::member(result, "backend");
    // A missing or null backend gives an empty version, not an error.
    if (backend == nullptr || backend->is_null()) return std::string();
    if (!backend->is_object()) {
        return fail("json: cannot unmarshal {} into field backend of type object", json::typeName(*backend));
    }
    std::string version;
    TRY(json::read(*backend, "version", version));
    return version;
}

Result<std::string> readHostname(const json::Json& result) {
    return readTextMember(result, "hostnameResult", "hostname");
}

Result<std::string> readOSImage(const json::Json& result) {
    return readTextMember(result, "imageInfoResult", "flavour");
}

Result<bool> readBool(const json::Json& result) {
    // Only JSON booleans are accepted: strings such as "true" and numbers are rejected.
    if (!result.is_boolean()) return notA(result, "bool");
    return result.get<bool>();
}

// Transport and decoding failures carry no RpcError, so getVersion returns them without trying the
// full method.
bool asksFullSettingsAfter(const Error& err) {
    // Older Halvo software lacks the light variant; any error object sends us to the full one.
    return is(err, ErrorCode::RpcError);
}

Result<std::string> unknownMethodIsEmpty(Result<std::string> outcome) {
    if (outcome) return outcome;
    // find searches the wrapped chain, so it reaches the RpcError beneath the method-name wrapping
    // that decodeAnswer adds.
    const Error* rpc = find(outcome.error(), ErrorCode::RpcError);
    if (rpc != nullptr && rpc->number() == rpcMethodNotFound) return std::string();
    return outcome;
}

Result<std::string> getMAC(const Context& ctx, const http::Client& client, std::string_view host) {
    const json::Json result = TRY(callRPC(ctx, client, host, "getNetworkSettings"));
    return readMAC(result);
}

Result<std::string> getVersion(const Context& ctx, const http::Client& client, std::string_view host,
                               std::string_view deviceType) {
    // Only this device type tries the light method first.
    if (deviceType == typeHalvo) {
        auto version = callForVersion(ctx, client, host, "getSettingsNoData");
        if (version || !asksFullSettingsAfter(version.error())) return version;
    }
    return callForVersion(ctx, client, host, "getSettings");
}

Result<std::string> getHostname(const Context& ctx, const http::Client& client, std::string_view host) {
    // The lambda is run at once, so TRY can return early inside it and its outcome still passes
    // through unknownMethodIsEmpty.
    return unknownMethodIsEmpty([&]() -> Result<std::string> {
        const json::Json result = TRY(callRPC(ctx, client, host, "getHostname"));
        return readHostname(result);
    }());
}

Result<std::string> getOSImage(const Context& ctx, const http::Client& client, std::string_view host) {
    return unknownMethodIsEmpty([&]() -> Result<std::string> {
        const json::Json result = TRY(callRPC(ctx, client, host, "getImageInfo"));
        return readOSImage(result);
    }());
}

}  // namespace kolvia::network
