#include "raw_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace kolvia::update_test {
namespace {

constexpr int pollMs = 50;
constexpr auto requestTimeLimit = std::chrono::seconds(20);

bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

}  // namespace

std::string RawRequest::header(const std::string& name) const {
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t end = head.find("\r\n", at + 2);
        const std::string_view line = std::string_view(head).substr(at + 2, end - at - 2);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && equalFold(line.substr(0, colon), name)) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return std::string(value);
        }
        at = end;
    }
    return {};
}

RawServer::RawServer(std::string response) : response_(std::move(response)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("RawServer: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
}

std::string RawServer::host() const {
    return fmt::format("127.0.0.1:{}", port_);
}

std::vector<RawRequest> RawServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::string RawServer::response(int status, const std::string& reason, const std::string& body) {
    return fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
        reason, body.size(), body);
}

void RawServer::serve() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, pollMs) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        handle(fd);
        ::close(fd);
    }
}

void RawServer::handle(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + requestTimeLimit;
    std::string data;
    RawRequest request;
    std::size_t wanted = std::string::npos;
    char buffer[64 * 1024];
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
        if (wanted == std::string::npos) {
            if (const std::size_t end = data.find("\r\n\r\n"); end != std::string::npos) {
                request.head = data.substr(0, end + 4);
                data.erase(0, end + 4);
                const std::string length = request.header("Content-Length");
                wanted = length.empty() ? 0 : std::stoull(length);
            }
        }
        if (wanted != std::string::npos && data.size() >= wanted) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, pollMs) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    if (wanted == std::string::npos || data.size() < wanted) return;
    request.body = data.substr(0, wanted);
    {
        std::lock_guard lock(mu_);
        requests_.push_back(std::move(request));
    }
    std::string_view rest = response_;
    while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // a client that stops reading (the answer cap) closes its end
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
}

}  // namespace kolvia::update_test
