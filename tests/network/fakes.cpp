/*
 * Runs loopback peers for tests, each on threads or a process of its own. ScriptServer binds and
 * listens in its constructor, then an accept thread polls the listening socket and hands each
 * accepted socket to the behaviour on a new thread; the open sockets and those threads sit under
 * one mutex so the destructor can shut the sockets down before joining. GreetingRelay is a
 * ScriptServer whose behaviour opens one upstream connection per client. RpcServer wraps an
 * httplib server and records each request's body and method before asking the handler. Sshd writes
 * a host key and config into a temporary directory, forks sshd and waits for its port, while
 * StalledListener fills a tiny backlog with connects that are never accepted.
 */
#include "tests/network/fakes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace kolvia::network::fakes {
namespace {

using namespace std::chrono_literals;

// Builds the IPv4 socket address in network byte order, throwing on text that inet_pton cannot
// parse rather than returning an address with an unset host.
sockaddr_in loopbackAddress(const std::string& ip, std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("bad test address " + ip);
    return addr;
}

// Blocking TCP connect: returns the connected descriptor, or -1 after closing the socket when the
// connect fails.
int connectTo(const std::string& ip, std::uint16_t port) {
    const sockaddr_in addr = loopbackAddress(ip, port);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

ScriptServer::ScriptServer(std::string ip, std::uint16_t port, Behaviour behaviour)
    : ip_(std::move(ip)), behaviour_(std::move(behaviour)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = loopbackAddress(ip_, port);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 512) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("cannot listen on " + ip_ + ":" + std::to_string(port));
    }
    // Reading back the bound address yields the port the kernel chose when port was 0, so port()
    // and address() report the real one.
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The accept thread starts last, once port_ and listenFd_ are set, because acceptLoop and
    // address() read them.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

ScriptServer::~ScriptServer() {
    // The flag ends acceptLoop within one 50 ms poll. Joining that thread first means threads_ and
    // open_ get no new entries while they are walked below.
    stopping_ = true;
    acceptThread_.join();
    {
        std::lock_guard lock(mu_);
        // Shutting down the sockets still open wakes behaviours blocked in recv or send on them,
        // so the joins that follow can return.
        for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& thread : threads_) thread.join();
    ::close(listenFd_);
}

std::string ScriptServer::address() const {
    return ip_ + ":" + std::to_string(port_);
}

void ScriptServer::acceptLoop() {
    while (!stopping_) {
        pollfd pfd{listenFd_, POLLIN, 0};
        // The 50 ms poll timeout is what lets the loop notice stopping_; a timeout or poll error
        // just goes round again.
        if (::poll(&pfd, 1, 50) <= 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++accepted_;
        // The socket enters open_ under the same lock as its thread, before the thread runs, so
        // the destructor's shutdown pass never misses it.
        std::lock_guard lock(mu_);
        open_.push_back(fd);
        threads_.emplace_back([this, fd] {
            behaviour_(fd);
            {
                std::lock_guard inner(mu_);
                // Removed from open_ before close, so the destructor never shuts down a descriptor
                // number the kernel may already have handed to another socket.
                std::erase(open_, fd);
            }
            ::close(fd);
        });
    }
}

void sendText(int fd, std::string_view text) {
    while (!text.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; on an
        // error or a zero return the rest of the text is dropped.
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void resetOnClose(int fd) {
    // Lingering on with a zero timeout makes the later close send a RST instead of an orderly FIN.
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

void waitForPeer(int fd, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < until) {
        pollfd pfd{fd, POLLIN, 0};
        // The short 20 ms poll keeps the deadline checked; data that arrives is read and
        // discarded, and only a zero or failing recv, meaning the peer is gone, ends the wait
        // early.
        if (::poll(&pfd, 1, 20) <= 0) continue;
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
}

RpcServer::RpcServer(std::string ip, std::uint16_t port, Handler handler)
    : ip_(std::move(ip)), handler_(std::move(handler)), server_(std::make_unique<httplib::Server>()) {
    // The lambda runs on httplib's worker threads, hence the lock around the recorded lists.
    server_->Post("/api", [this](const httplib::Request& request, httplib::Response& response) {
        std::string method;
        try {
            // A body that is not JSON, or whose method is missing or not a string, records an
            // empty method; the handler is still called with it.
            method = nlohmann::json::parse(request.body).value("method", "");
        } catch (const nlohmann::json::exception&) {
        }
        {
            std::lock_guard lock(mu_);
            bodies_.push_back(request.body);
            methods_.push_back(method);
        }
        const RpcAnswer answer = handler_(method, request.body);
        response.status = answer.status;
        response.set_content(answer.body, "application/json");
    });
    // Port 0 asks httplib for any free port, and its return value becomes the port to report.
    if (port == 0) {
        const int bound = server_->bind_to_any_port(ip_);
        if (bound < 0) throw std::runtime_error("cannot bind the RPC server on " + ip_);
        port_ = static_cast<std::uint16_t>(bound);
    } else {
        if (!server_->bind_to_port(ip_, port)) throw std::runtime_error("cannot bind the RPC server");
        port_ = port;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits at most 200 × 5 ms = 1 s for the listening thread to report running; the constructor
    // returns even if it never does.
    for (int i = 0; i < 200 && !server_->is_running(); ++i) std::this_thread::sleep_for(5ms);
}

RpcServer::~RpcServer() {
    // stop makes listen_after_bind return on the server thread, so the join does not block.
    server_->stop();
    thread_.join();
}

std::string RpcServer::host() const {
    return ip_ + ":" + std::to_string(port_);
}

std::vector<std::string> RpcServer::bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
}

std::vector<std::string> RpcServer::methods() const {
    std::lock_guard lock(mu_);
    return methods_;
}

Sshd::Sshd(std::string ip, std::uint16_t port, const std::string& banner) : ip_(std::move(ip)), port_(port) {
    char pattern[] = "/tmp/kolvia-sshd-XXXXXX";
    // mkdtemp fills in the XXXXXX in place; on any failure here the constructor returns early with
    // ready_ false and no child started.
    if (::mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    ::mkdir("/run/sshd", 0755);
    const std::string key = (dir_ / "hostkey").string();
    // A host key with an empty passphrase; if ssh-keygen fails, pid_ stays -1 and the destructor
    // only removes the directory.
    if (std::system(("ssh-keygen -q -t ed25519 -N '' -f " + key + " >/dev/null").c_str()) != 0) return;
    std::ofstream config(dir_ / "sshd_config");
    config << "ListenAddress " << ip_ << ":" << port_ << "\n"
           << "HostKey " << key << "\n"
           << "PidFile " << (dir_ / "sshd.pid").string() << "\n"
           << "UsePAM no\nStrictModes no\nPasswordAuthentication yes\n";
    if (!banner.empty()) {
        std::ofstream(dir_ / "banner") << banner << "\n";
        config << "Banner " << (dir_ / "banner").string() << "\n";
    }
    // Closing flushes the config to disk before the child reads it.
    config.close();

    // Everything the child needs is ready before fork: only async-signal-safe calls may follow it.
    const std::string log = (dir_ / "sshd.log").string();
    const std::string conf = (dir_ / "sshd_config").string();
    pid_ = ::fork();
    // In the child, stderr goes to the log file, -e sends sshd's log there, and -D keeps sshd in
    // the foreground so pid_ is the daemon itself for kill and waitpid. If execl returns,
    // _exit(127) ends the child without running the parent's atexit handlers or destructors.
    if (pid_ == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, STDERR_FILENO);
        ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", conf.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Ready only when the fork succeeded and something accepts connections at the address within 5
    // s.
    ready_ = pid_ > 0 && waitForListener(ip_, port_, 5000);
}

Sshd::~Sshd() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string Sshd::address() const {
    return ip_ + ":" + std::to_string(port_);
}

GreetingRelay::GreetingRelay(std::string ip, std::string targetAddress, std::string preamble)
    : target_(std::move(targetAddress)), preamble_(std::move(preamble)) {
    server_ = std::make_unique<ScriptServer>(std::move(ip), 0, [this](int client) { relay(client); });
}

void GreetingRelay::relay(int client) {
    const auto colon = target_.rfind(':');
    const int upstream =
        connectTo(target_.substr(0, colon), static_cast<std::uint16_t>(std::stoi(target_.substr(colon + 1))));
    // If the upstream connect fails, returning lets ScriptServer close the client at once.
    if (upstream < 0) return;

    // Collect the server's opening: its identification line, and whatever follows it within a moment.
    std::string opening = preamble_;
    char buffer[8192];
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
        pollfd pfd{upstream, POLLIN, 0};
        // Before any byte arrives the loop polls in 50 ms steps up to the 2 s deadline; once bytes
        // (or a non-empty preamble) are held, 300 ms of silence ends the collection.
        const int timeout = opening.empty() ? 50 : 300;
        if (::poll(&pfd, 1, timeout) <= 0) {
            if (!opening.empty()) break;
            continue;
        }
        const ssize_t n = ::recv(upstream, buffer, sizeof buffer, 0);
        // An upstream close or error ends the collection; what was gathered is still sent.
        if (n <= 0) break;
        opening.append(buffer, static_cast<std::size_t>(n));
    }
    // The count includes the preamble's bytes.
    firstChunk_ = opening.size();
    sendText(client, opening);

    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        if (::poll(fds, 2, 50) <= 0) continue;
        bool closed = false;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) continue;
            // Each readable side is read and its bytes written to the other side, fds[1 - i]. A
            // zero or failing read on either side ends the relay in both directions.
            const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            sendText(fds[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(n)));
        }
        if (closed) break;
    }
    ::close(upstream);
}

StalledListener::StalledListener(const std::string& ip, std::uint16_t port) : ip_(ip) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 0) != 0) {
        throw std::runtime_error("stalled listener on " + ip + ": " + std::strerror(errno));
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Connects that are never accepted fill the backlog.
    for (int& filler : fillers_) {
        filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    // The pause gives the filler handshakes time to reach the listener's queue before a test
    // connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

StalledListener::~StalledListener() {
    // The fillers close before the listener.
    for (const int filler : fillers_) ::close(filler);
    ::close(fd_);
}

std::string StalledListener::address() const {
    return ip_ + ":" + std::to_string(port_);
}

// Tries a real connect every 20 ms until the deadline. A successful probe is closed at once, so a
// ScriptServer sees it as one accepted connection.
bool waitForListener(const std::string& ip, std::uint16_t port, int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        if (const int fd = connectTo(ip, port); fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

}  // namespace kolvia::network::fakes
