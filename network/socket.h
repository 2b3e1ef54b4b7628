#pragma once
// TCP plumbing shared by the single-address type probe and the scan's event loop: numeric endpoints,
// non-blocking connects and the peek at a server's first bytes.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace kolvia::network {

// Owns one file descriptor; closes it once. Move-only.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// A numeric TCP endpoint; `text` is the "host:port" form used in messages.
struct Endpoint {
    sockaddr_storage addr{};
    socklen_t length = 0;
    std::string host;
    std::string text;
};

// "ip:port", with an IPv6 address in brackets ("[ip]:port").
std::string joinHostPort(std::string_view ip, std::uint16_t port);

// Parses "ip:port" or "[ipv6]:port" with a numeric address; no name lookups happen here.
Result<Endpoint> parseEndpoint(std::string_view address);

// A non-blocking socket whose connect has been started. A refusal that the kernel reports at once is an error here.
Result<UniqueFd> startConnect(const Endpoint& endpoint);

// The outcome of a connect started by startConnect, once the socket has reported writable or an error.
Status connectOutcome(int fd, const Endpoint& endpoint);

// The first bytes the peer sent, at most `max`, left in the socket for whoever reads next. nullopt while nothing
// has arrived; an error at end of stream or when the connection broke.
inline constexpr std::size_t greetingBytes = 1024;
Result<std::optional<std::string>> peekAvailable(int fd, const Endpoint& endpoint, std::size_t max = greetingBytes);

// Connects under the context and the time limit: cancellation ends the attempt at once.
Result<UniqueFd> dialTcp(const Context& ctx, const Endpoint& endpoint, std::chrono::milliseconds timeLimit);

// Waits until the peer has sent something or the deadline passes, then peeks at it.
Result<std::string> peekGreeting(int fd, const Endpoint& endpoint, Clock::time_point deadline);

// Whether the socket reports one of `events` (poll(2) flags) or an error right now, without waiting.
bool readyNow(int fd, short events);

// Milliseconds from now until `deadline` for poll(2): never negative, rounded up so that a wait does not end early.
int pollTimeout(Clock::time_point deadline);

}  // namespace kolvia::network
