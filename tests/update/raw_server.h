#pragma once
// A one-thread HTTP peer on 127.0.0.1 that keeps every request exactly as it arrived (head and body bytes) and
// answers each with the same canned response, so tests can compare what went over the wire byte for byte.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_socket.h"

namespace kolvia::update_test {

struct RawRequest {
    std::string head;  // request line and header lines, up to and including the empty line
    std::string body;  // exactly Content-Length bytes
    // The first value of a header, matched regardless of letter case; empty when absent.
    std::string header(const std::string& name) const;
};

class RawServer {
public:
    // response: the complete answer bytes; Connection: close is added by the caller if wanted.
    explicit RawServer(std::string response);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    // "127.0.0.1:<port>"
    std::string host() const;
    std::string url(const std::string& path) const { return "http://" + host() + path; }
    std::vector<RawRequest> requests() const;

    // A complete response with status line, Content-Length and Connection: close.
    static std::string response(int status, const std::string& reason, const std::string& body);

private:
    void serve();
    void handle(test::sockets::Handle peer);

    std::string response_;
    test::sockets::Handle listener_ = test::sockets::invalid;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mu_;
    std::vector<RawRequest> requests_;
    std::thread thread_;
};

}  // namespace kolvia::update_test
