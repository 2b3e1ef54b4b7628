/*
 * Runs a loopback HTTP listener on its own thread that serves one connection at a time. For each
 * connection it reads a single request, records the head and the Content-Length body under a
 * mutex, and writes back the fixed response bytes before closing. The constructor opens the
 * listener and starts serve(), which polls the listener and hands each accepted peer to handle().
 * The destructor raises stopping_, which both loops check on every poll, and joins the thread
 * before closing the listener.
 */
#include "raw_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "tests/support/test_socket.h"

namespace kolvia::update_test {
namespace {

namespace sockets = test::sockets;

// Both wait loops poll in 50 ms slices, so a raised stopping_ is seen within about one slice. A
// single request gets at most 20 s from accept before it is dropped unrecorded.
constexpr int pollMs = 50;
constexpr auto requestTimeLimit = std::chrono::seconds(20);

// Unequal lengths fail before any byte is compared. The unsigned char parameters keep bytes above
// 127 from reaching tolower as negative values.
bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

}  // namespace

std::string RawRequest::header(const std::string& name) const {
    std::size_t at = head.find("\r\n");
    // Starts at the request line's CRLF and walks one header line per CRLF. The empty line before
    // the final CRLF has no colon, and the loop stops once at+2 reaches the end of head. Only
    // leading spaces are stripped, so "X-A:  b" gives "b".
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
    // listenOn receives port_, which starts at 0; host() and url() format whatever port_ holds
    // afterwards. The backlog of 16 lets clients queue while one connection is being handled.
    listener_ = sockets::listenOn("127.0.0.1", port_, 16);
    if (listener_ == sockets::invalid) throw std::runtime_error("RawServer: cannot listen on 127.0.0.1");
    thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
    stopping_ = true;
    // Joining before closing listener_ keeps serve() from polling or accepting on a closed handle.
    // The join returns once both loops next see stopping_.
    thread_.join();
    sockets::closeSocket(listener_);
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
        sockets::Watch listener{listener_};
        if (sockets::waitReadable(std::span(&listener, 1), pollMs) <= 0) continue;
        const sockets::Handle peer = sockets::acceptFrom(listener_);
        if (peer == sockets::invalid) continue;
        handle(peer);
        sockets::closeSocket(peer);
    }
}

void RawServer::handle(sockets::Handle peer) {
    const auto deadline = std::chrono::steady_clock::now() + requestTimeLimit;
    std::string data;
    RawRequest request;
    std::size_t wanted = std::string::npos;
    char buffer[64 * 1024];
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
        if (wanted == std::string::npos) {
            // Example: data "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel" splits into a head
            // ending at the blank line and data "hel". wanted becomes 5, two more bytes are read,
            // and any bytes past 5 are dropped by the substr below.
            if (const std::size_t end = data.find("\r\n\r\n"); end != std::string::npos) {
                request.head = data.substr(0, end + 4);
                data.erase(0, end + 4);
                const std::string length = request.header("Content-Length");
                wanted = length.empty() ? 0 : std::stoull(length);
            }
        }
        if (wanted != std::string::npos && data.size() >= wanted) break;
        sockets::Watch watch{peer};
        if (sockets::waitReadable(std::span(&watch, 1), pollMs) <= 0) continue;
        const long n = sockets::receiveSome(peer, buffer);
        if (n <= 0) return;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    if (wanted == std::string::npos || data.size() < wanted) return;
    request.body = data.substr(0, wanted);
    {
        // The request is recorded before any response byte is sent, so a client that has read the
        // answer already finds its request in requests().
        std::lock_guard lock(mu_);
        requests_.push_back(std::move(request));
    }
    std::string_view rest = response_;
    while (!rest.empty()) {
        const long n = sockets::sendSome(peer, rest);
        if (n <= 0) return;  // a client that stops reading (the answer cap) closes its end
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closing right after sends what was queued; the client reads the answer to its end (Connection: close).
}

}  // namespace kolvia::update_test
