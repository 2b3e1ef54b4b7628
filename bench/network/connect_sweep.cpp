#include "bench/network/connect_sweep.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>

namespace kolvia::bench {

Result<std::size_t> connectSweep(const std::vector<std::string>& ips, std::uint16_t port, std::size_t inFlight,
                                 std::chrono::milliseconds timeLimit) {
    using Clock = std::chrono::steady_clock;
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) return fail("epoll: {}", std::strerror(errno));
    // Deadlines in the order they were set, which is their order; an entry whose socket was closed meanwhile
    // carries an old generation of its descriptor number.
    struct Pending {
        int fd;
        std::uint32_t generation;
        Clock::time_point deadline;
    };
    std::deque<Pending> pending;
    std::vector<std::uint32_t> generation;
    std::size_t open = 0;
    std::size_t accepted = 0;
    std::size_t next = 0;
    std::array<epoll_event, 256> events{};

    auto close = [&](int fd) {
        ::close(fd);
        ++generation[static_cast<std::size_t>(fd)];
        --open;
    };
    auto live = [&](const Pending& p) { return generation[static_cast<std::size_t>(p.fd)] == p.generation; };
    while (next < ips.size() || open > 0) {
        while (open < inFlight && next < ips.size()) {
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            ::inet_pton(AF_INET, ips[next++].c_str(), &addr.sin_addr);
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) return fail("socket: {}", std::strerror(errno));
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                ++accepted;
                ::close(fd);
                continue;
            }
            if (errno != EINPROGRESS) {
                ::close(fd);
                continue;
            }
            epoll_event event{};
            event.events = EPOLLOUT;
            event.data.fd = fd;
            ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
            if (generation.size() <= static_cast<std::size_t>(fd)) generation.resize(static_cast<std::size_t>(fd) + 1);
            ++open;
            pending.push_back({fd, generation[static_cast<std::size_t>(fd)], Clock::now() + timeLimit});
        }
        while (!pending.empty() && !live(pending.front())) pending.pop_front();
        int timeout = -1;
        if (!pending.empty()) {
            timeout = static_cast<int>(std::max<std::int64_t>(
                0, std::chrono::ceil<std::chrono::milliseconds>(pending.front().deadline - Clock::now()).count()));
        }
        const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), timeout);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err == 0) ++accepted;
            close(fd);
        }
        const auto now = Clock::now();
        while (!pending.empty() && (!live(pending.front()) || pending.front().deadline <= now)) {
            if (live(pending.front())) close(pending.front().fd);
            pending.pop_front();
        }
    }
    ::close(epoll);
    return accepted;
}

}  // namespace kolvia::bench
