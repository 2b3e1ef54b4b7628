#pragma once
// An HTTP server on the library's routing whose every connection is bounded by our own rules: how many are open
// at once, how many bytes and how much time one request may take to arrive, how long an idle connection waits
// and how long one write may block. The library reads requests through a stream this server provides, so no
// request can make it buffer or wait beyond these bounds.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kolvia::browser {

struct ServerLimits {
    std::size_t maxConnections = 32;                // open at once; more are closed as they arrive
    std::size_t maxHeaderBytes = 16 * 1024;         // request line and headers
    std::size_t maxBodyBytes = 64 * 1024;           // a call's JSON is a few hundred bytes
    std::chrono::milliseconds requestTime{10'000};  // from a request's first byte to its last
    std::chrono::milliseconds idleTime{5'000};      // a kept-alive connection waiting for its next request
    std::chrono::milliseconds writeTime{5'000};     // one write to a reader that does not read
    std::size_t requestsPerConnection = 1000;
};

// Why a request was cut short, for the one log line its refusal gets.
struct RequestNote {
    std::string refusal;  // empty while nothing was refused
};

class BoundedServer : public httplib::Server {
public:
    // Every refusal, of the routes or of the bounds, is reported once to log with the request's method and path
    // (or, for a request that never arrived whole, a description of the connection).
    BoundedServer(ServerLimits limits, std::function<void(std::string_view line)> log);
    ~BoundedServer() override;

    const ServerLimits& limits() const { return limits_; }

    // The note of the request being served on the calling thread: a route that refuses writes its reason here.
    static RequestNote& currentNote();

    // Connections open now.
    std::size_t openConnections() const { return open_->load(); }

private:
    bool process_and_close_socket(socket_t sock) override;
    void logResponse(const httplib::Request& request, const httplib::Response& response);

    ServerLimits limits_;
    std::function<void(std::string_view)> log_;
    std::shared_ptr<std::atomic<std::size_t>> open_;
};

}  // namespace kolvia::browser
