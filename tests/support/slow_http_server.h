#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

    // Listens on 127.0.0.1, or with hosts > 1 on as many addresses 127.0.1.1, 127.0.1.2, ... (up to 250), the
    // way many devices would; loopback takes every 127.x.y.z address without any set-up.
    explicit SlowHttpServer(Handler handler, std::size_t hosts = 1);
    ~SlowHttpServer();
    SlowHttpServer(const SlowHttpServer&) = delete;
    SlowHttpServer& operator=(const SlowHttpServer&) = delete;

    int port(std::size_t host = 0) const { return listeners_.at(host).port; }
    // "http://127.0.0.1:<port>" (or the host'th address) followed by path.
    std::string url(std::string_view path, std::size_t host = 0) const;
    std::size_t hosts() const { return listeners_.size(); }

    std::size_t connectionsAccepted() const { return accepted_.load(); }
    std::size_t requestsAnswered() const { return answered_.load(); }
    // Connections the server still holds open; a client's closed connection leaves once the server sees it.
    std::size_t openConnections() const { return open_.load(); }

private:
    void serve(const std::stop_token& stop);

    struct Listener {
        std::string address;
        int fd = -1;
        int port = 0;
    };

    Handler handler_;
    std::vector<Listener> listeners_;
    int wake_ = -1;
    std::atomic<std::size_t> accepted_{0};
    std::atomic<std::size_t> answered_{0};
    std::atomic<std::size_t> open_{0};
    std::jthread thread_;
};

}  // namespace kolvia::test
