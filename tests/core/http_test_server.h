#pragma once
// Routes and helpers shared by the HTTP client tests.
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/http/client.h"

namespace kolvia::http::testing {

// A loopback port that nothing listens on: bound for a moment by the kernel's choice, then closed again.
inline int closedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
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
