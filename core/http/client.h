#pragma once
// HTTP and HTTPS client on libcurl. One Client may be used by many tasks at once; connections are reused
// across them (one transfer at a time on each). Each request runs under a cancellation context (cancelling it aborts a
// connect or a transfer at once) and under the client's overall time limit, which covers connecting, sending and
// reading the whole answer. Proxies come from HTTP_PROXY, HTTPS_PROXY and NO_PROXY in either letter case; an extra CA
// bundle from CURL_CA_BUNDLE or SSL_CERT_FILE.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kolvia::http {

using Header = std::pair<std::string, std::string>;

// A request body produced while it is sent: `read` fills the buffer and returns how many bytes it wrote
// (0 only at the end). Exactly `length` bytes must come out; the request fails otherwise.
struct StreamedBody {
    std::int64_t length = 0;
    std::function<Result<std::size_t>(std::span<char> buffer)> read;
};

// Where the answer's body ends for the one who reads it.
enum class BodyEnd {
    // Where the server ends it.
    Server,
    // Right after its first JSON value: the exchange ends there as a success, also while the server keeps the body
    // open, and the bytes after the value are neither read on nor handed to anyone. The connection is then closed
    // rather than reused, unless the body ended with the value anyway. Every time and size bound stays as it is.
    FirstJsonValue,
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    // At most one of the two bodies; with neither, no body is sent.
    std::optional<std::string> body;
    std::optional<StreamedBody> streamedBody;
    BodyEnd bodyEnd = BodyEnd::Server;
};

struct ResponseHead {
    long status = 0;
    // The reason phrase of the status line ("Not Found"), cut to a sensible length and made printable UTF-8;
    // empty when the server sent none.
    std::string reason;
    // The declared Content-Length, when the server sent one.
    std::optional<std::int64_t> contentLength;
    std::vector<Header> headers;
    // The first value of a header, matched regardless of letter case; empty when absent.
    std::string header(std::string_view name) const;
    // "404 Not Found": the code with the server's reason phrase, or with the standard one when it sent none.
    std::string statusText() const;
};

// Receives the answer: `head` once, before any body bytes, then `body` with each chunk as it arrives (with
// BodyEnd::FirstJsonValue, only up to the value's end). An error returned by either aborts the request, and send()
// returns that error unchanged.
struct ResponseHandler {
    std::function<Status(const ResponseHead&)> head;
    std::function<Status(std::string_view chunk)> body;
};

struct Response {
    ResponseHead head;
    std::string body;
};

struct ClientOptions {
    // Overall time limit per request; zero means none.
    std::chrono::milliseconds timeout{0};
};

class Client {
public:
    explicit Client(ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request and streams the answer to handler. Errors: the context's cancellation or deadline error
    // (recognisable with is()), "Operation timed out after <n> milliseconds ..." for the client's own limit
    // (recognisable as DeadlineExceeded), the handler's own error, or the transport's failure text. Redirects
    // are followed (at most 10); any status is an answer, not an error.
    Result<ResponseHead> send(const Context& ctx, const Request& request, const ResponseHandler& handler) const;

    // Sends the request and collects the answer's body, failing when it grows beyond maxBody bytes.
    Result<Response> fetch(const Context& ctx, const Request& request,
                           std::size_t maxBody = std::size_t{64} << 20) const;

    const ClientOptions& options() const { return options_; }

private:
    ClientOptions options_;
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace kolvia::http
