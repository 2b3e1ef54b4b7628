/*
 * Serves HTTP on one or more loopback addresses from a single epoll thread, holding each answer
 * back for as long as the handler asks. The constructor binds one listener per host on a
 * kernel-chosen port, then runs serve on a jthread. The destructor requests a stop and writes to
 * an eventfd, so epoll_wait returns at once. serve collects input per connection and asks the
 * handler for an Answer once a whole request has arrived. It then queues that answer by due time.
 * A connection handles one request at a time, so later pipelined requests wait in its buffer.
 * accepted_, open_ and answered_ change only on the serving thread.
 */
#include "tests/support/slow_http_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <map>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace kolvia::test {
namespace {

using Clock = std::chrono::steady_clock;

// What a request head may hold before the server gives up on the connection.
constexpr std::size_t kMaxHead = 64 * 1024;

// Per-socket state: unparsed input, unsent output, and a generation number that is unique to each
// accepted connection.
struct Connection {
    std::string in;
    std::string out;
    bool waiting = false;  // a request is being held back until its answer is due
    std::uint64_t generation = 0;
};

struct Parsed {
    std::string method;
    std::string target;
    std::size_t length = 0;  // head and body
};

// Looks through the header lines after the request line for a Content-Length, matched without
// regard to case, and returns 0 if there is none. "Content-Length: 12" gives 12, because stoul
// skips the leading space.
std::size_t contentLength(std::string_view head) {
    std::size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
        pos += 2;
        // The last header line has no CRLF after it inside head, so find gives npos and substr
        // takes the rest.
        const std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
        constexpr std::string_view name = "content-length:";
        if (line.size() < name.size()) continue;
        bool match = true;
        for (std::size_t i = 0; i < name.size() && match; ++i) {
            match = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i]))) == name[i];
        }
        if (match) return std::stoul(std::string(line.substr(name.size())));
    }
    return 0;
}

// The first complete request in buffer, if there is one.
std::optional<Parsed> parse(const std::string& buffer) {
    const auto end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    const std::string_view head(buffer.data(), end);
    // For example, a 40-byte head plus CRLF CRLF with Content-Length 5 gives 40 + 4 + 5 = 49;
    // until 49 bytes are buffered, parsing waits.
    const std::size_t total = end + 4 + contentLength(head);
    if (buffer.size() < total) return std::nullopt;
    // The method and target are the first two space-separated fields of the request line.
    const std::string_view requestLine = head.substr(0, head.find("\r\n"));
    const auto first = requestLine.find(' ');
    const auto second = requestLine.find(' ', first + 1);
    return Parsed{std::string(requestLine.substr(0, first)),
                  std::string(requestLine.substr(first + 1, second - first - 1)), total};
}

std::string render(const SlowHttpServer::Answer& answer) {
    // The Content-Length lets a client find the end of the body and keep the connection for its
    // next request.
    return fmt::format("{}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n\r\n{}", answer.statusLine,
                       answer.body.size(), answer.body);
}

}  // namespace

SlowHttpServer::SlowHttpServer(Handler handler, std::size_t hosts) : handler_(std::move(handler)) {
    if (hosts == 0 || hosts > 250) throw std::invalid_argument("SlowHttpServer: 1 to 250 hosts");
    for (std::size_t i = 0; i < hosts; ++i) {
        Listener listener{hosts == 1 ? "127.0.0.1" : fmt::format("127.0.1.{}", i + 1)};
        listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // Zeroing the address leaves the port at 0, so bind picks a free port, which getsockname
        // then reads back.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, listener.address.c_str(), &address.sin_addr);
        socklen_t length = sizeof address;
        if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener.fd, SOMAXCONN) != 0 ||
            ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            // Closes this socket and every earlier listener, because the destructor does not run
            // after a constructor throws.
            if (listener.fd >= 0) ::close(listener.fd);
            for (const Listener& open : listeners_) ::close(open.fd);
            throw std::runtime_error("SlowHttpServer: cannot listen on " + listener.address);
        }
        listener.port = ntohs(address.sin_port);
        listeners_.push_back(std::move(listener));
    }
    // Created before the thread starts, which adds it to epoll.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

SlowHttpServer::~SlowHttpServer() {
    thread_.request_stop();
    const std::uint64_t one = 1;
    // Wakes epoll_wait at once instead of after its timeout of up to 100 ms; the result of the
    // write is ignored.
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    // Joined before the descriptors are closed, so the thread never uses a closed one.
    thread_.join();
    for (const Listener& listener : listeners_) ::close(listener.fd);
    ::close(wake_);
}

std::string SlowHttpServer::url(std::string_view path, std::size_t host) const {
    const Listener& listener = listeners_.at(host);
    return fmt::format("http://{}:{}{}", listener.address, listener.port, path);
}

void SlowHttpServer::serve(const std::stop_token& stop) {
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    // Each event carries only the descriptor, which is then looked up in listening or connections.
    const auto watch = [&](int fd, std::uint32_t events, int op) {
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        ::epoll_ctl(epoll, op, fd, &event);
    };
    std::unordered_set<int> listening;
    for (const Listener& listener : listeners_) {
        watch(listener.fd, EPOLLIN, EPOLL_CTL_ADD);
        listening.insert(listener.fd);
    }
    watch(wake_, EPOLLIN, EPOLL_CTL_ADD);

    std::unordered_map<int, Connection> connections;
    // Answers due, with the connection's generation so that a closed and reused descriptor gets none.
    std::multimap<Clock::time_point, std::pair<int, std::uint64_t>> due;
    std::uint64_t generations = 0;

    // Only a descriptor still in connections is closed, so a second call does nothing and open_
    // drops once per connection.
    const auto close = [&](int fd) {
        if (connections.erase(fd) == 0) return;
        ::close(fd);
        --open_;
    };
    // Sends what is pending; true while the connection lives.
    const auto flush = [&](int fd, Connection& c) {
        while (!c.out.empty()) {
            // With MSG_NOSIGNAL, a peer that has gone away gives an error here instead of SIGPIPE.
            const ssize_t sent = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EAGAIN) {
                // Whatever is left stays in out, and EPOLLOUT brings the loop back to send it.
                // Once out is empty, only EPOLLIN is watched again, so a writable socket does not
                // wake the loop over and over.
                watch(fd, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
                return true;
            }
            if (sent <= 0) return false;
            c.out.erase(0, static_cast<std::size_t>(sent));
        }
        watch(fd, EPOLLIN, EPOLL_CTL_MOD);
        return true;
    };
    // Starts on the next request of the connection, if a whole one has arrived; true while the connection lives.
    const auto advance = [&](int fd, Connection& c) {
        // Nothing new starts while an answer is held or still being sent, so answers leave in
        // request order.
        if (c.waiting || !c.out.empty()) return true;
        const auto request = parse(c.in);
        // No whole request yet: the connection stays open until its buffer grows past kMaxHead;
        // 70000 bytes without a blank line, for example, closes it.
        if (!request) return c.in.size() <= kMaxHead;
        c.in.erase(0, request->length);
        const Answer answer = handler_(request->method, request->target);
        c.waiting = true;
        // A never answer leaves waiting set with nothing queued, so the connection sits until the
        // client closes it.
        if (answer.never) return true;
        due.emplace(Clock::now() + answer.delay, std::pair{fd, c.generation});
        // The answer is rendered now but sent only when it is due, because the EPOLLOUT flush is
        // skipped while waiting.
        c.out += render(answer);
        return true;
    };

    std::array<epoll_event, 256> events;
    while (!stop.stop_requested()) {
        int timeoutMs = 100;
        if (!due.empty()) {
            // Waits until the earliest due answer, and at most 100 ms so a stop is noticed. An
            // answer due in 2.3 ms rounds up to 3 ms, and an overdue one gives 0.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(due.begin()->first - Clock::now());
            timeoutMs = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 100));
        }
        const int count = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), timeoutMs);
        for (int i = 0; i < count; ++i) {
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            // The eventfd only interrupts the wait and is never read; the loop condition then sees
            // the stop.
            if (fd == wake_) continue;
            if (listening.contains(fd)) {
                // Accepts until the non-blocking listener has no more connections, so one event
                // handles a burst of them.
                for (;;) {
                    const int client = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (client < 0) break;
                    const int one = 1;
                    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    Connection& connection = connections[client];
                    // Reset because a reused descriptor must start clean; the new generation makes
                    // any old due entry for it stale.
                    connection = Connection{};
                    connection.generation = ++generations;
                    ++accepted_;
                    ++open_;
                    watch(client, EPOLLIN, EPOLL_CTL_ADD);
                }
                continue;
            }
            auto it = connections.find(fd);
            if (it == connections.end()) continue;
            Connection& c = it->second;
            bool alive = true;
            if ((events[static_cast<std::size_t>(i)].events & EPOLLOUT) != 0 && !c.waiting) alive = flush(fd, c);
            std::array<char, 16384> buffer;
            // Reads until EAGAIN; a return of 0 (the peer closed) or any other error ends the
            // connection.
            while (alive) {
                const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (got < 0 && errno == EAGAIN) break;
                if (got <= 0)
                    alive = false;
                else
                    c.in.append(buffer.data(), static_cast<std::size_t>(got));
            }
            if (alive) alive = advance(fd, c);
            if (!alive) close(fd);
        }
        const auto now = Clock::now();
        // Releases every answer that is now due. An entry whose descriptor was closed, or reused
        // under a new generation, is dropped.
        while (!due.empty() && due.begin()->first <= now) {
            const auto [fd, generation] = due.begin()->second;
            due.erase(due.begin());
            auto it = connections.find(fd);
            if (it == connections.end() || it->second.generation != generation) continue;
            Connection& c = it->second;
            c.waiting = false;
            ++answered_;
            // After the answer is sent, the next request already in the buffer can start at once.
            if (!flush(fd, c) || !advance(fd, c)) close(fd);
        }
    }
    // Connections still open at stop are closed, and their pending answers are never sent.
    for (auto& [fd, c] : connections) ::close(fd);
    open_ = 0;
    ::close(epoll);
}

}  // namespace kolvia::test
