#include "tests/support/http_server.h"

#include <fmt/format.h>

#include <stdexcept>

namespace kolvia::test {

TestHttpServer::TestHttpServer(const Routes& routes, std::string host)
    : server_(std::make_unique<httplib::Server>()), scheme_("http"), host_(std::move(host)) {
    start(routes);
}

TestHttpServer::TestHttpServer(const TestCa& ca, const Routes& routes, std::string host)
    : scheme_("https"), host_(std::move(host)) {
    if (ca.serverCertFile.empty()) throw std::logic_error("TestHttpServer: call TestCa::writeFiles first");
    auto server =
        std::make_unique<httplib::SSLServer>(ca.serverCertFile.string().c_str(), ca.serverKeyFile.string().c_str());
    if (!server->is_valid()) throw std::runtime_error("TestHttpServer: the TLS set-up failed");
    server_ = std::move(server);
    start(routes);
}

void TestHttpServer::start(const Routes& routes) {
    // Small answers would otherwise wait for the peer's delayed acknowledgement on kept-alive connections.
    server_->set_tcp_nodelay(true);
    server_->set_keep_alive_max_count(1000000);
    server_->set_keep_alive_timeout(10);
    server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
    routes(*server_);
    port_ = server_->bind_to_any_port(host_);
    if (port_ <= 0) throw std::runtime_error("TestHttpServer: cannot listen on " + host_);
    // The socket listens already, so connections made before the loop starts simply wait for it.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing until the loop runs, so wait for it (bounded) to make destruction safe at any time.
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!server_->is_running()) throw std::runtime_error("TestHttpServer: the server did not start");
}

TestHttpServer::~TestHttpServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string TestHttpServer::url(std::string_view path) const {
    return fmt::format("{}://{}{}", scheme_, hostPort(), path);
}

std::string TestHttpServer::hostPort() const {
    return fmt::format("{}:{}", host_, port_);
}

}  // namespace kolvia::test
