#pragma once
// Routes and helpers shared by the HTTP client tests.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/http/client.h"
#include "tests/support/test_socket.h"

namespace kolvia::http::testing {

// A loopback port that nothing listens on: bound for a moment by the kernel's choice, then closed again.
inline int closedPort() {
    int port = 0;
    test::sockets::closeSocket(test::sockets::listenOn("127.0.0.1", port, 1));
    return port;
}

// Lets handlers that stall on purpose finish at once when a test ends.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // True when the gate opened within d.
    bool waitFor(std::chrono::milliseconds d) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, d, [&] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A handler that records everything it is given.
struct Recorded {
    std::vector<std::string> chunks;
    int heads = 0;
    bool bodyBeforeHead = false;
    ResponseHead head;

    ResponseHandler handler() {
        return ResponseHandler{
            .head = [this](const ResponseHead& h) -> Status {
                ++heads;
                head = h;
                return {};
            },
            .body = [this](std::string_view chunk) -> Status {
                if (heads == 0) bodyBeforeHead = true;
                chunks.emplace_back(chunk);
                return {};
            },
        };
    }
    std::string body() const {
        std::string all;
        for (const auto& c : chunks) all += c;
        return all;
    }
};

inline Request get(std::string url) {
    return Request{.method = "GET", .url = std::move(url)};
}

}  // namespace kolvia::http::testing
