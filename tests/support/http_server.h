#pragma once
#include <httplib.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/test_ca.h"

namespace kolvia::test {

// An HTTP or HTTPS server on a free port of a loopback address, serving the routes that `routes` registers,
// running on its own threads from construction to destruction. Keep-alive connections stay open for many
// requests, so a client's connection reuse shows in the handlers' Request::remote_port.
class TestHttpServer {
public:
    using Routes = std::function<void(httplib::Server&)>;

    // Plain HTTP.
    explicit TestHttpServer(const Routes& routes, std::string host = "127.0.0.1");
    // HTTPS with ca's server certificate; ca.writeFiles() must have been called.
    TestHttpServer(const TestCa& ca, const Routes& routes, std::string host = "127.0.0.1");
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by path.
    std::string url(std::string_view path = "/") const;
    // "127.0.0.1:<port>".
    std::string hostPort() const;

private:
    void start(const Routes& routes);

    std::unique_ptr<httplib::Server> server_;
    std::string scheme_;
    std::string host_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace kolvia::test
