#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace kolvia::test {

// An HTTP/1.1 server on 127.0.0.1 that holds thousands of kept-alive connections at once on one thread and
// answers each request after a delay that the handler chooses, with whatever status line it chooses. For tests
// and benchmarks of many requests in flight, which a server with a thread per connection cannot serve.
class SlowHttpServer {
public:
    struct Answer {
        // Sent as is, so a test can send any reason phrase, or none.
        std::string statusLine = "HTTP/1.1 200 OK";
        std::string body;
        std::chrono::milliseconds delay{0};
        // The request is never answered; the connection stays open until the client closes it.
        bool never = false;
    };
    // Runs on the server's thread for every request.
    using Handler = std::function<Answer(std::string_view method, std::string_view target)>;

    explicit SlowHttpServer(Handler handler);
    ~SlowHttpServer();
    SlowHttpServer(const SlowHttpServer&) = delete;
    SlowHttpServer& operator=(const SlowHttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by path.
    std::string url(std::string_view path) const;

    std::size_t connectionsAccepted() const { return accepted_.load(); }
    std::size_t requestsAnswered() const { return answered_.load(); }
    // Connections the server still holds open; a client's closed connection leaves once the server sees it.
    std::size_t openConnections() const { return open_.load(); }

private:
    void serve(const std::stop_token& stop);

    Handler handler_;
    int listener_ = -1;
    int wake_ = -1;
    int port_ = 0;
    std::atomic<std::size_t> accepted_{0};
    std::atomic<std::size_t> answered_{0};
    std::atomic<std::size_t> open_{0};
    std::jthread thread_;
};

}  // namespace kolvia::test
