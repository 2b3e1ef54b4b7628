#include "devsim/listener.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace kolvia::devsim {

namespace {

// A simulated device serves a handful of clients at a time; far more open connections than this means a
// runaway client, and refusing them keeps the thread count bounded.
constexpr std::size_t kMaxConnections = 512;

}  // namespace

StopSignal::StopSignal() : event_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
    if (event_fd_ >= 0) close(event_fd_);
}

void StopSignal::trigger() {
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
    }
    cv_.notify_all();
    std::uint64_t one = 1;
    if (event_fd_ >= 0) (void)!write(event_fd_, &one, sizeof one);
}

bool StopSignal::sleep_for(std::chrono::milliseconds duration) const {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, duration, [this] { return stopped_.load(); });
}

Expected<std::unique_ptr<Listener>> Listener::open(const std::string& ip, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = getaddrinfo(ip.c_str(), service.c_str(), &hints, &found); rc != 0) {
        return std::unexpected(fmt::format("listening on {}: not a numeric address: {}", ip, gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> info(found, &freeaddrinfo);

    int fd = socket(info->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(fmt::format("listening on {}:{}: socket: {}", ip, port, std::strerror(errno)));
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, info->ai_addr, info->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
        int err = errno;
        close(fd);
        return std::unexpected(fmt::format("listening on {}:{}: {}", ip, port, std::strerror(err)));
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    std::uint16_t actual = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                       : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return std::unique_ptr<Listener>(new Listener(fd, actual));
}

Listener::~Listener() {
    stop();
    if (listen_fd_ >= 0) close(listen_fd_);
}

void Listener::start(Handler handler) {
    handler_ = std::move(handler);
    accept_thread_ = std::thread([this] { accept_loop(); });
}

void Listener::stop() {
    stop_.trigger();
    if (accept_thread_.joinable()) accept_thread_.join();
    std::unique_lock lock(mu_);
    // shutdown() wakes a handler blocked in any read or write on the socket, libssh's included.
    for (int fd : live_) shutdown(fd, SHUT_RDWR);
    idle_.wait(lock, [this] { return live_.empty(); });
}

void Listener::accept_loop() {
    std::array<pollfd, 2> fds{{{listen_fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}}};
    while (!stop_.stopped()) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        {
            std::lock_guard lock(mu_);
            if (live_.size() >= kMaxConnections || stop_.stopped()) {
                close(fd);
                continue;
            }
            live_.insert(fd);
        }
        // Detached: stop() waits for `live_` to empty instead of joining, so finished threads need no reaping.
        std::thread([this, fd] { run_connection(fd); }).detach();
    }
}

void Listener::run_connection(int fd) {
    handler_(fd, stop_);
    std::lock_guard lock(mu_);
    // Leave the live set before closing, so stop() never shuts down a descriptor number already reused.
    live_.erase(fd);
    close(fd);
    idle_.notify_all();  // under the lock: stop() may destroy the listener as soon as it sees the set empty
}

void arm_reset(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void drain_until_closed(int fd, const StopSignal& stop, std::chrono::milliseconds idle) {
    std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}}};
    std::array<char, 4096> buf{};
    while (!stop.stopped()) {
        int rc = poll(fds.data(), fds.size(), static_cast<int>(idle.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0 || fds[1].revents != 0) return;
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return;
    }
}

}  // namespace kolvia::devsim
