/*
 * Runs a forward proxy: the constructor listens on a loopback address and starts acceptLoop, which
 * starts one worker thread per connection running serve. serve reads the request head, records its
 * first line under mu_, then either opens a CONNECT tunnel or answers the request itself. Every
 * wait lasts at most kPollMs and then checks stopping_, so the destructor can set it and join
 * every thread quickly.
 */
#include "tests/support/test_proxy.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <stdexcept>

namespace kolvia::test {
namespace {

// Every wait is short so that stopping is quick; a connection lives at most this long.
constexpr int kPollMs = 20;
constexpr auto kMaxConnectionLife = std::chrono::seconds(30);

// True once the socket is readable; false on a poll failure or once stopping_ is set, and a
// timeout just polls again.
bool waitReadable(sockets::Handle socket, const std::atomic<bool>& stopping) {
    while (!stopping) {
        sockets::Watch watch{.socket = socket};
        const int n = sockets::waitReadable(std::span(&watch, 1), kPollMs);
        if (n > 0) return true;
        if (n < 0) return false;
    }
    return false;
}

// sendSome may send only part, so it loops until all bytes are out; any failure or zero send gives
// false.
bool sendAll(sockets::Handle socket, std::string_view data) {
    while (!data.empty()) {
        const long n = sockets::sendSome(socket, data);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

TestProxy::TestProxy(std::string host) : host_(std::move(host)) {
    if (!sockets::isLoopback(host_)) throw std::invalid_argument("TestProxy: not a loopback IPv4 address: " + host_);
    // port_ starts at 0, so listenOn picks a free port and writes it back.
    listener_ = sockets::listenOn(host_, port_, 64);
    if (listener_ == sockets::invalid) throw std::runtime_error("TestProxy: cannot listen on " + host_);
    // Started last, when the listener exists and port_ is known.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TestProxy::~TestProxy() {
    stopping_ = true;
    // The acceptor is joined first because it alone adds to workers_; after that the list no
    // longer changes.
    acceptor_.join();
    for (auto& worker : workers_) worker.join();
    sockets::closeSocket(listener_);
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
        const sockets::Handle client = sockets::acceptFrom(listener_);
        // A failed accept is skipped and the loop goes on waiting.
        if (client == sockets::invalid) continue;
        workers_.emplace_back([this, client] {
            serve(client);
            sockets::closeSocket(client);
        });
    }
}

void TestProxy::serve(sockets::Handle client) {
    std::string head;
    std::array<char, 4096> buffer;
    // Reads until the blank line that ends the head, or stops once 64 KiB (65536 bytes) are held.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        if (!waitReadable(client, stopping_)) return;
        const long n = sockets::receiveSome(client, buffer);
        if (n <= 0) return;
        head.append(buffer.data(), static_cast<std::size_t>(n));
    }
    // Without a CRLF the whole head counts as the line.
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

void TestProxy::tunnel(sockets::Handle client, const std::string& target) {
    // The last colon splits host from port.
    const auto colon = target.rfind(':');
    sockets::Handle upstream = sockets::invalid;
    if (colon != std::string::npos && sockets::isLoopback(target.substr(0, colon))) {
        try {
            // std::stoi throws for a port that is not a number.
            upstream = sockets::connectTo(target.substr(0, colon), std::stoi(target.substr(colon + 1)));
        } catch (const std::exception&) {
            upstream = sockets::invalid;  // no port number
        }
    }
    if (upstream == sockets::invalid) {
        sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    const auto until = std::chrono::steady_clock::now() + kMaxConnectionLife;
    std::array<char, 16384> buffer;
    // Relays bytes both ways for at most 30 s, or until stopping_ is set.
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
        std::array<sockets::Watch, 2> watches{sockets::Watch{.socket = client}, sockets::Watch{.socket = upstream}};
        if (sockets::waitReadable(watches, kPollMs) < 0) break;
        bool open = true;
        for (std::size_t i = 0; i < 2 && open; ++i) {
            if (!watches[i].ready) continue;
            const long got = sockets::receiveSome(watches[i].socket, buffer);
            // Data read on one side goes to the other (1 - i); a closed peer, a failed read or a
            // failed send ends the tunnel for both.
            open = got > 0 &&
                   sendAll(watches[1 - i].socket, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        }
        if (!open) break;
    }
    sockets::closeSocket(upstream);
}

}  // namespace kolvia::test
