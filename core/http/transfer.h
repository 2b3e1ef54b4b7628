#pragma once
// What the blocking Client and the AsyncClient share, so that both speak HTTP the same way: the settings taken
// from the environment, one hop of a request (one request on the wire) from its easy handle to what its end
// means, the way from one hop to the next through redirects, and the collecting of a fetched body. How a hop's
// transfer is driven (a pooled multi handle on the caller's thread, or the AsyncClient's loop) is up to each.
// Internal to core/http.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http/client.h"
#include "core/http/curl_gate.h"
#include "core/json_value_end.h"

namespace kolvia::http::detail {

// A client's settings, read from the environment once when the client is made.
struct ClientConfig {
    static ClientConfig fromEnvironment();

    // DNS answers and TLS sessions shared by the client's transfers; null when it could not be made.
    std::unique_ptr<curl::Share> share;
    // Why the client cannot send anything, when its set-up failed.
    std::optional<Error> setupError;
    std::string httpProxy;
    std::string httpsProxy;
    std::string noProxy;
    std::string caBundle;

    const std::string& proxyFor(std::string_view scheme) const;
};

// One request on the wire: the caller's request, or a redirect's follow-up. The bodies point into the caller's
// Request, which outlives every hop.
struct Hop {
    std::string method;
    std::string url;
    std::vector<Header> headers;
    const std::string* body = nullptr;
    const StreamedBody* streamedBody = nullptr;
    BodyEnd bodyEnd = BodyEnd::Server;

    bool hasBody() const { return body != nullptr || streamedBody != nullptr; }
    // "Get \"http://host/x\"": the start of every error message about this request.
    std::string operation() const;
    Error error(std::string_view why, ErrorCode code = ErrorCode::Failed) const;
};

// "Get \"http://host/x\"" for the request's first hop.
std::string operationOf(const Request& request);

// How one hop ended: with the answer for the caller, or with a redirect to follow.
struct HopOutcome {
    ResponseHead head;
    std::string redirectTo;
};

// The hops of one request: the first one, then each redirect's follow-up, up to the redirect limit.
class HopSequence {
public:
    // Fails when the request cannot be sent at all.
    static Result<HopSequence> start(const Request& request, const ClientConfig& config);

    const Hop& current() const { return hop_; }
    // A streamed body cannot be sent twice, so a redirect that would repeat it is the answer itself.
    bool mayRedirect() const { return hop_.streamedBody == nullptr || hop_.streamedBody->length == 0; }
    // Moves on to the hop that outcome redirects to; fails past the redirect limit.
    Status follow(const HopOutcome& outcome);

private:
    explicit HopSequence(Hop first) : hop_(std::move(first)) {}
    Hop hop_;
    int redirects_ = 0;
};

// One hop's transfer: sets an easy handle up and feeds the answer to the caller's handler as libcurl delivers it.
// The hop, the handler and the configuration must outlive the transfer.
class Transfer {
public:
    Transfer(const Hop& hop, const ResponseHandler& handler, const ClientConfig& config, bool mayRedirect)
        : hop_(hop), handler_(handler), config_(config), mayRedirect_(mayRedirect) {}
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Sets the easy handle up for a transfer that must end by deadline. Fails with the context's error when it
    // has already ended.
    Status prepare(const Context& ctx, std::optional<Clock::time_point> deadline);
    CURL* easy() const { return easy_.get(); }
    // "http://host:port": where the hop's connection goes, for keeping connections with their owners.
    std::string origin() const;

    // With BodyEnd::FirstJsonValue: the value has come whole, so whoever drives the transfer may end it as a
    // success (finish(CURLE_OK)) without waiting for the rest of the body.
    bool bodyComplete() const { return bodyComplete_; }
    // Called once, from inside libcurl's call, when bodyComplete() turns true.
    void whenBodyComplete(std::function<void()> callback) { onBodyComplete_ = std::move(callback); }

    // What the transfer's end means, given libcurl's result code for it.
    Result<HopOutcome> finish(CURLcode result);
    // The error of a hop whose context ended while it ran.
    Error interrupted(const Context& ctx) const;

private:
    Status configure(std::optional<Clock::time_point> deadline);
    Status configureBody(CURL* easy);
    Status configureHeaders(CURL* easy);
    Status configureProxy(CURL* easy);
    Status deliverHead();

    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static size_t onWrite(char* data, size_t size, size_t count, void* self);
    static size_t onRead(char* data, size_t size, size_t count, void* self);
    void headerLine(std::string_view line);
    Status writeChunk(std::string_view chunk);
    Result<std::size_t> readBody(std::span<char> buffer);
    Status checkNoMoreBody();

    const Hop& hop_;
    const ResponseHandler& handler_;
    const ClientConfig& config_;
    const bool mayRedirect_;
    std::optional<curl::UrlParts> url_;

    // The easy handle points into these two: declared before it, they are destroyed after it.
    std::array<char, CURL_ERROR_SIZE> errorBuffer_{};
    curl::Slist headerList_;
    curl::EasyHandle easy_;

    // The answer being received; a new status line (an interim or proxy answer before it) starts it over.
    ResponseHead head_;
    bool headDone_ = false;
    bool redirecting_ = false;
    // The first failure of a callback: the handler's error as is, or a failure of the request body.
    std::optional<Error> callbackError_;
    std::int64_t bodySent_ = 0;
    // Looks for the end of the body's first JSON value, with BodyEnd::FirstJsonValue.
    std::optional<json::FirstValueEnd> valueEnd_;
    bool bodyComplete_ = false;
    std::function<void()> onBodyComplete_;
};

// Collects a fetched answer's body, failing when it grows beyond maxBody bytes.
class BodyCollector {
public:
    BodyCollector(const Request& request, std::size_t maxBody);
    BodyCollector(const BodyCollector&) = delete;
    BodyCollector& operator=(const BodyCollector&) = delete;

    const ResponseHandler& handler() const { return handler_; }
    Response take(ResponseHead head);

private:
    Error tooLarge() const;

    std::string operation_;
    std::size_t maxBody_;
    BodyEnd bodyEnd_;
    std::string body_;
    ResponseHandler handler_;
};

}  // namespace kolvia::http::detail
