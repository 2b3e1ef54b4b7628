#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_socket.h"

namespace kolvia::test {

// A small forward proxy on a free port of a loopback address. It records the first line of every request it
// receives. "CONNECT host:port" opens a tunnel, to loopback addresses only; any other request is answered by the
// proxy itself with status 200, header "X-Test-Proxy: 1" and the body "proxied <request line>", which shows the
// client that its request went through the proxy.
class TestProxy {
public:
    explicit TestProxy(std::string host = "127.0.0.1");
    ~TestProxy();
    TestProxy(const TestProxy&) = delete;
    TestProxy& operator=(const TestProxy&) = delete;

    // "http://127.0.0.1:<port>".
    std::string url() const;
    std::vector<std::string> requestLines() const;

private:
    void acceptLoop();
    void serve(sockets::Handle client);
    void tunnel(sockets::Handle client, const std::string& target);

    std::string host_;
    int port_ = 0;
    sockets::Handle listener_ = sockets::invalid;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace kolvia::test
