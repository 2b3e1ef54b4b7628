#include "network/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

namespace kolvia::network {
namespace {

// strerror's text with a lower-case first letter, as the rest of our messages read.
std::string errnoText(int err) {
    std::string text = std::strerror(err);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

Error dialError(const Endpoint& endpoint, std::string_view what) {
    return Error(fmt::format("dial tcp {}: {}", endpoint.text, what));
}

Error readError(const Endpoint& endpoint, std::string_view what) {
    return Error(fmt::format("read tcp {}: {}", endpoint.text, what));
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::string joinHostPort(std::string_view ip, std::uint16_t port) {
    if (ip.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", ip, port);
    return fmt::format("{}:{}", ip, port);
}

Result<Endpoint> parseEndpoint(std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("address {}: missing port in address", address);
    std::string_view host = address.substr(0, colon);
    const std::string_view portText = address.substr(colon + 1);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    if (!bracketed && host.find(':') != std::string_view::npos) {
        return fail("address {}: too many colons in address", address);
    }

    unsigned port = 0;
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
        return fail("address {}: invalid port", address);
    }

    Endpoint endpoint;
    endpoint.host = std::string(host);
    endpoint.text = std::string(address);
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&endpoint.addr);
        !bracketed && inet_pton(AF_INET, endpoint.host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        endpoint.length = sizeof(sockaddr_in);
        return endpoint;
    }
    if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&endpoint.addr);
        inet_pton(AF_INET6, endpoint.host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        endpoint.length = sizeof(sockaddr_in6);
        return endpoint;
    }
    return fail("address {}: not a numeric IP address", address);
}

Result<UniqueFd> startConnect(const Endpoint& endpoint) {
    UniqueFd fd(::socket(endpoint.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return fail("dial tcp {}: socket: {}", endpoint.text, errnoText(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&endpoint.addr), endpoint.length) != 0 &&
        errno != EINPROGRESS) {
        return fail(dialError(endpoint, "connect: " + errnoText(errno)));
    }
    return fd;
}

Status connectOutcome(int fd, const Endpoint& endpoint) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return fail(dialError(endpoint, "connect: " + errnoText(err)));
    return {};
}

Result<std::optional<std::string>> peekAvailable(int fd, const Endpoint& endpoint, std::size_t max) {
    std::string bytes(max, '\0');
    const ssize_t n = ::recv(fd, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
        bytes.resize(static_cast<std::size_t>(n));
        return bytes;
    }
    if (n == 0) return fail("EOF");
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::optional<std::string>();
    return fail(readError(endpoint, errnoText(errno)));
}

bool readyNow(int fd, short events) {
    pollfd pfd{fd, events, 0};
    return ::poll(&pfd, 1, 0) > 0 && pfd.revents != 0;
}

int pollTimeout(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

Result<UniqueFd> dialTcp(const Context& ctx, const Endpoint& endpoint, std::chrono::milliseconds timeLimit) {
    if (auto err = ctx.err()) return wrapf(*err, "dial tcp {}", endpoint.text);
    const auto deadline = Clock::now() + timeLimit;
    UniqueFd fd = TRY(startConnect(endpoint));

    // The context ends the wait by writing to this eventfd. The callback holds its own reference, because it may
    // still run on the cancelling thread after our subscription is gone.
    auto wake = std::make_shared<UniqueFd>(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!*wake) return fail("dial tcp {}: eventfd: {}", endpoint.text, errnoText(errno));
    DoneSubscription subscription = ctx.onDone([wake] {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake->get(), &one, sizeof one);
    });

    for (;;) {
        pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {wake->get(), POLLIN, 0}};
        const int n = ::poll(fds, 2, pollTimeout(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("dial tcp {}: poll: {}", endpoint.text, errnoText(errno));
        if (fds[1].revents != 0) {
            if (auto err = ctx.err()) return wrapf(*err, "dial tcp {}", endpoint.text);
        }
        if (fds[0].revents != 0) {
            TRY(connectOutcome(fd.get(), endpoint));
            return fd;
        }
        if (n == 0 && Clock::now() >= deadline) return fail(dialError(endpoint, "i/o timeout"));
    }
}

Result<std::string> peekGreeting(int fd, const Endpoint& endpoint, Clock::time_point deadline) {
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        const int n = ::poll(&pfd, 1, pollTimeout(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(readError(endpoint, "poll: " + errnoText(errno)));
        if (n > 0) {
            auto bytes = TRY(peekAvailable(fd, endpoint));
            if (bytes) return std::move(*bytes);
        }
        if (Clock::now() >= deadline) return fail(readError(endpoint, "i/o timeout"));
    }
}

}  // namespace kolvia::network
