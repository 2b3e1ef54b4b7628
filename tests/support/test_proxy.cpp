#include "tests/support/test_proxy.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace kolvia::test {
namespace {

// Every wait is short so that stopping is quick; a connection lives at most this long.
constexpr int kPollMs = 20;
constexpr auto kMaxConnectionLife = std::chrono::seconds(30);

bool waitReadable(int fd, const std::atomic<bool>& stopping) {
    while (!stopping) {
        pollfd p{fd, POLLIN, 0};
        const int n = poll(&p, 1, kPollMs);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
    return false;
}

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

sockaddr_in loopbackAddress(const std::string& host, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 || host.rfind("127.", 0) != 0) {
        throw std::invalid_argument("TestProxy: not a loopback IPv4 address: " + host);
    }
    return address;
}

}  // namespace

TestProxy::TestProxy(std::string host) : host_(std::move(host)) {
    sockaddr_in address = loopbackAddress(host_, 0);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("TestProxy: socket failed");
    const int yes = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(listener_);
        throw std::runtime_error("TestProxy: cannot listen on " + host_);
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TestProxy::~TestProxy() {
    stopping_ = true;
    acceptor_.join();
    for (auto& worker : workers_) worker.join();
    close(listener_);
}

std::string TestProxy::url() const {
    return fmt::format("http://{}:{}", host_, port_);
}

std::vector<std::string> TestProxy::requestLines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

void TestProxy::acceptLoop() {
    while (waitReadable(listener_, stopping_)) {
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        workers_.emplace_back([this, client] {
            serve(client);
            close(client);
        });
    }
}

void TestProxy::serve(int client) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        if (!waitReadable(client, stopping_)) return;
        const ssize_t n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    {
        std::lock_guard lock(mu_);
        lines_.push_back(line);
    }
    if (line.rfind("CONNECT ", 0) == 0) {
        const auto end = line.find(' ', 8);
        tunnel(client, line.substr(8, end == std::string::npos ? std::string::npos : end - 8));
        return;
    }
    const std::string body = "proxied " + line;
    sendAll(client, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n"
                                "X-Test-Proxy: 1\r\nConnection: close\r\n\r\n{}",
                                body.size(), body));
}

void TestProxy::tunnel(int client, const std::string& target) {
    const auto colon = target.rfind(':');
    int upstream = -1;
    try {
        if (colon == std::string::npos) throw std::invalid_argument("no port");
        sockaddr_in address = loopbackAddress(target.substr(0, colon), std::stoi(target.substr(colon + 1)));
        upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (upstream < 0 || connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("connect failed");
        }
    } catch (const std::exception&) {
        if (upstream >= 0) close(upstream);
        sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    const auto until = std::chrono::steady_clock::now() + kMaxConnectionLife;
    char buffer[16384];
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
        pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        const int n = poll(fds, 2, kPollMs);
        if (n < 0 && errno != EINTR) break;
        bool open = true;
        for (int i = 0; i < 2 && open; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t got = recv(fds[i].fd, buffer, sizeof buffer, 0);
            open = got > 0 && sendAll(fds[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(got)));
        }
        if (!open) break;
    }
    close(upstream);
}

}  // namespace kolvia::test
