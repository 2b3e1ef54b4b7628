#pragma once
// Loopback peers for the network tests: scripted TCP servers for the probe port, an HTTP server that answers
// JSON-RPC calls and records their bodies, a real OpenSSH sshd, and a relay that delivers sshd's first bytes in
// one piece.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace kolvia::network::fakes {

// Listens on ip:port (0 picks a free port) and runs `behaviour` for every accepted connection on a thread of its
// own; the connection is closed when it returns (or reset, if it called resetOnClose).
class ScriptServer {
public:
    using Behaviour = std::function<void(int fd)>;
    ScriptServer(std::string ip, std::uint16_t port, Behaviour behaviour);
    ~ScriptServer();
    std::uint16_t port() const { return port_; }
    std::string address() const;  // "ip:port"
    int accepted() const { return accepted_.load(); }

private:
    void acceptLoop();
    std::string ip_;
    std::uint16_t port_ = 0;
    int listenFd_ = -1;
    Behaviour behaviour_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::mutex mu_;
    std::vector<int> open_;
    std::vector<std::thread> threads_;
    std::thread acceptThread_;
};

// Helpers for behaviours.
void sendText(int fd, std::string_view text);
void resetOnClose(int fd);
// Sleeps up to ms, returning early once the peer has closed.
void waitForPeer(int fd, int ms);

struct RpcAnswer {
    int status = 200;
    std::string body;
};

// An HTTP server for "/api" whose answers come from a function of the request's method and body.
class RpcServer {
public:
    using Handler = std::function<RpcAnswer(const std::string& rpcMethod, const std::string& body)>;
    RpcServer(std::string ip, std::uint16_t port, Handler handler);
    ~RpcServer();
    // "ip:port", the host part of the device URL.
    std::string host() const;
    std::uint16_t port() const { return port_; }
    std::vector<std::string> bodies() const;
    std::vector<std::string> methods() const;

private:
    std::string ip_;
    std::uint16_t port_ = 0;
    Handler handler_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<std::string> bodies_;
    std::vector<std::string> methods_;
};

// Debian's OpenSSH server on ip:port with an optional Banner file, run by the test.
class Sshd {
public:
    Sshd(std::string ip, std::uint16_t port, const std::string& banner);
    ~Sshd();
    bool ready() const { return ready_; }
    std::string address() const;

private:
    std::string ip_;
    std::uint16_t port_;
    std::filesystem::path dir_;
    int pid_ = -1;
    bool ready_ = false;
};

// Accepts a client, connects to target, waits until target has sent its first bytes, hands them to the client
// in one write behind `preamble` (the lines a server may send before its identification line), then relays both
// ways.
class GreetingRelay {
public:
    GreetingRelay(std::string ip, std::string targetAddress, std::string preamble);
    std::string address() const { return server_->address(); }
    // How many bytes went to the client in the first write.
    std::size_t firstChunk() const { return firstChunk_.load(); }

private:
    void relay(int client);
    std::string target_;
    std::string preamble_;
    std::atomic<std::size_t> firstChunk_{0};
    std::unique_ptr<ScriptServer> server_;
};

// A listener whose backlog is full: the kernel drops further SYNs, so a connect to it hangs until given up.
class StalledListener {
public:
    StalledListener(const std::string& ip, std::uint16_t port);  // 0 picks a free port
    ~StalledListener();
    StalledListener(const StalledListener&) = delete;
    StalledListener& operator=(const StalledListener&) = delete;
    std::string address() const;  // "ip:port"

private:
    std::string ip_;
    int fd_ = -1;
    int fillers_[4] = {-1, -1, -1, -1};
    std::uint16_t port_ = 0;
};

// Waits (bounded) until something accepts connections at ip:port.
bool waitForListener(const std::string& ip, std::uint16_t port, int timeoutMs);

}  // namespace kolvia::network::fakes
