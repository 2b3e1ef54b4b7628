#include "network/rpc.h"

#include <mutex>
#include <random>

#include "network/banner.h"

namespace kolvia::network {
namespace {

// A real answer is a few hundred bytes; what lies beyond this is not read.
constexpr std::size_t maxAnswerBytes = std::size_t{1} << 20;

// Ids are drawn from one generator for the whole program; they only need to vary, not to be unpredictable.
std::string nextRequestId() {
    static std::mutex mu;
    static std::mt19937 generator{std::random_device{}()};
    static std::uniform_int_distribution<int> distribution(0, 99999);
    std::lock_guard lock(mu);
    return std::to_string(distribution(generator));
}

std::unexpected<Error> notA(const json::Json& value, std::string_view record) {
    return fail("json: cannot unmarshal {} into value of type {}", json::typeName(value), record);
}


struct RpcResponse {
    std::optional<json::Json> result;
    std::optional<Error> error;
};

Result<RpcResponse> decodeResponse(const json::Json& answer) {
    RpcResponse response;
    if (answer.is_null()) return response;
    if (!answer.is_object()) return notA(answer, "rpcResponse");

    std::string version;
    TRY(json::read(answer, "jsonrpc", version));

    if (const json::Json* error = json::member(answer, "error"); error != nullptr && !error->is_null()) {
        if (!error->is_object()) {
            return fail("json: cannot unmarshal {} into field error of type rpcError", json::typeName(*error));
        }
        std::int64_t code = 0;
        std::string message;
        TRY(json::read(*error, "code", code));
        TRY(json::read(*error, "message", message));
        response.error = Error(fmt::format("json-rpc error {}: {}", code, message), ErrorCode::RpcError, code);
    }
    if (const json::Json* result = json::member(answer, "result"); result != nullptr && !result->is_null()) {
        response.result = *result;
    }
    return response;
}

struct Answer {
    std::string body;
    bool cut = false;  // the body went on beyond maxAnswerBytes
};

// Reads the answer's body, keeping at most maxAnswerBytes: the JSON value that matters comes first.
Result<Answer> postForBody(const Context& ctx, const http::Client& client, const http::Request& request) {
    Answer answer;
    std::string& body = answer.body;
    bool& full = answer.cut;
    http::ResponseHandler handler;
    handler.head = [](const http::ResponseHead&) -> Status { return {}; };
    handler.body = [&](std::string_view chunk) -> Status {
        const std::size_t room = maxAnswerBytes - body.size();
        body.append(chunk.substr(0, room));
        if (chunk.size() > room) {
            full = true;
            return fail("answer larger than {} bytes", maxAnswerBytes);
        }
        return {};
    };
    auto head = client.send(ctx, request, handler);
    if (!head && !full) return std::unexpected(std::move(head).error());
    return answer;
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

bool isMethodNotFound(const Error& err) {
    const Error* rpc = find(err, ErrorCode::RpcError);
    return rpc != nullptr && rpc->number() == rpcMethodNotFound;
}

// "getSettings" and "getSettingsNoData" answer {"backend": {"version": ...}}.
Result<std::string> callForVersion(const Context& ctx, const http::Client& client, std::string_view host,
                                   std::string_view method) {
    const json::Json result = TRY(callRPC(ctx, client, host, method));
    TRY(expectObject(result, "settingsResult"));
    const json::Json* backend = json::member(result, "backend");
    if (backend == nullptr || backend->is_null()) return std::string();
    if (!backend->is_object()) {
        return fail("json: cannot unmarshal {} into field backend of type object", json::typeName(*backend));
    }
    std::string version;
    TRY(json::read(*backend, "version", version));
    return version;
}

// For methods that some devices lack: their absence is no failure.
Result<std::string> optionalText(Result<std::string> outcome) {
    if (!outcome && isMethodNotFound(outcome.error())) return std::string();
    return outcome;
}

}  // namespace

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

Result<json::Json> callRPC(const Context& ctx, const http::Client& client, std::string_view host,
                           std::string_view method, const std::vector<json::OrderedJson>& params) {
    http::Request request;
    request.method = "POST";
    request.url = fmt::format("http://{}/api", host);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = rpcRequestBody(method, params, nextRequestId());

    const Answer answer = TRY(postForBody(ctx, client, request));
    auto value = json::parseFirstValue(answer.body);
    if (!value && answer.cut) {
        return wrapf(Error(fmt::format("answer larger than {} bytes", maxAnswerBytes)), "{}: decoding response", method);
    }
    const json::Json parsed = TRY_WRAP(std::move(value), "{}: decoding response", method);
    RpcResponse response = TRY_WRAP(decodeResponse(parsed), "{}: decoding response", method);
    // An error object wins over a result in the same answer.
    if (response.error) return wrapf(*response.error, "{}", method);
    if (response.result) return std::move(*response.result);
    return wrapf(Error("empty result"), "{}", method);
}

Result<bool> callRPCBool(const Context& ctx, const http::Client& client, std::string_view host,
                         std::string_view method, const std::vector<json::OrderedJson>& params) {
    const json::Json result = TRY(callRPC(ctx, client, host, method, params));
    if (!result.is_boolean()) return notA(result, "bool");
    return result.get<bool>();
}

Result<std::string> getMAC(const Context& ctx, const http::Client& client, std::string_view host) {
    const json::Json result = TRY(callRPC(ctx, client, host, "getNetworkSettings"));
    TRY(expectObject(result, "networkSettings"));
    const json::Json* mac = json::member(result, "mac");
    if (mac == nullptr || mac->is_null()) return fail("getNetworkSettings: no mac in result");
    std::string text;
    TRY(json::read(result, "mac", text));
    return text;
}

Result<std::string> getVersion(const Context& ctx, const http::Client& client, std::string_view host,
                               std::string_view deviceType) {
    if (deviceType == typeHalvo) {
        auto version = callForVersion(ctx, client, host, "getSettingsNoData");
        // Older Halvo software lacks the light variant; any error object sends us to the full one.
        if (version || !is(version.error(), ErrorCode::RpcError)) return version;
    }
    return callForVersion(ctx, client, host, "getSettings");
}

Result<std::string> getHostname(const Context& ctx, const http::Client& client, std::string_view host) {
    return optionalText([&]() -> Result<std::string> {
        const json::Json result = TRY(callRPC(ctx, client, host, "getHostname"));
        return readTextMember(result, "hostnameResult", "hostname");
    }());
}

Result<std::string> getOSImage(const Context& ctx, const http::Client& client, std::string_view host) {
    return optionalText([&]() -> Result<std::string> {
        const json::Json result = TRY(callRPC(ctx, client, host, "getImageInfo"));
        return readTextMember(result, "imageInfoResult", "flavour");
    }());
}

}  // namespace kolvia::network
