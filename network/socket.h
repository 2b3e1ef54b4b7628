#pragma once
// TCP plumbing shared by the single-address type probe and the scan's event loop: numeric endpoints,
// non-blocking connects, the peek at a server's first bytes and waits on one socket. The operating system's side
// is in socket_linux.cpp and socket_windows.cpp; this header includes none of its headers.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/http/poller.h"

namespace kolvia::network {

// A socket as the system names it: a descriptor on Linux, a SOCKET handle on Windows.
using SocketHandle = http::NativeSocket;
// -1 on Linux, INVALID_SOCKET (all bits set) on Windows.
inline constexpr SocketHandle invalidSocket = static_cast<SocketHandle>(-1);

void closeSocket(SocketHandle socket);

// Owns one socket; closes it once. Move-only.
class UniqueSocket {
public:
    UniqueSocket() = default;
    explicit UniqueSocket(SocketHandle socket) : socket_(socket) {}
    UniqueSocket(UniqueSocket&& other) noexcept : socket_(other.release()) {}
    UniqueSocket& operator=(UniqueSocket&& other) noexcept;
    UniqueSocket(const UniqueSocket&) = delete;
    UniqueSocket& operator=(const UniqueSocket&) = delete;
    ~UniqueSocket() { reset(); }

    SocketHandle get() const { return socket_; }
    explicit operator bool() const { return socket_ != invalidSocket; }
    SocketHandle release();
    void reset(SocketHandle socket = invalidSocket);

private:
    SocketHandle socket_ = invalidSocket;
};

// An IPv4 or IPv6 address with a port, in the system's own sockaddr form (sockaddr_in6, the larger, is 28 bytes
// on both systems).
struct SocketAddress {
    alignas(8) std::array<std::byte, 28> storage{};
    std::uint32_t length = 0;
};

// The bytes of a numeric address text as the system's parser (inet_pton) reads it: dotted IPv4, or IPv6 in any
// standard form without a zone; nullopt for anything else.
std::optional<std::array<std::uint8_t, 4>> ipv4Bytes(std::string_view text);
std::optional<std::array<std::uint8_t, 16>> ipv6Bytes(std::string_view text);

// The address of a numeric IPv4 or IPv6 text (no name look-ups, no zone); nullopt for anything else.
std::optional<SocketAddress> numericSocketAddress(std::string_view ip, std::uint16_t port);

// A numeric TCP endpoint; `text` is the "host:port" form used in messages.
struct Endpoint {
    SocketAddress address;
    std::string host;
    std::string text;
};

// Why a socket call failed, as far as the probes care.
enum class SocketFailure : std::uint8_t {
    Refused,      // the host answered that nothing listens there
    Unreachable,  // no route, or the host's link-layer address could not be resolved
    Shortage,     // out of descriptors, buffers or local ports: "not now" rather than "not there"
    Other,
};

struct SocketError {
    SocketFailure kind = SocketFailure::Other;
    int code = 0;  // errno on Linux, the WSA error code on Windows
};

// The failure in words, as Linux words it on both systems ("connection refused").
std::string socketErrorText(const SocketError& error);

struct ConnectStart {
    UniqueSocket socket;
    bool connected = false;  // the connect completed at once; else it is in progress
};

// A non-blocking socket whose connect has been started. A failure that the system reports at once (a refusal, or
// a shortage of descriptors) is an error here.
std::expected<ConnectStart, SocketError> beginConnect(const SocketAddress& address);

// The outcome of a connect started by beginConnect, once the socket has reported writable or an error: nullopt
// when it is connected.
std::optional<SocketError> connectError(SocketHandle socket);

// What a peek at a socket's received bytes found.
struct Peeked {
    enum class State : std::uint8_t {
        Bytes,    // count bytes were copied, and stay queued for whoever reads next
        Nothing,  // nothing has arrived yet
        Ended,    // the peer closed its side
        Failed,   // the connection broke
    };
    State state = State::Nothing;
    std::size_t count = 0;
    SocketError error{};
};

Peeked peekNow(SocketHandle socket, std::span<char> buffer);

using Interest = http::Poller::Interest;

// Whether the socket reports one of `interest` (Readable, Writable) or an error right now, without waiting.
bool readyNow(SocketHandle socket, unsigned interest);

// Waits until the socket reports one of `interest` or an error (true), or the deadline passes (false, also when
// it has passed already).
std::expected<bool, SocketError> waitReady(SocketHandle socket, unsigned interest, Clock::time_point deadline);

// A second handle to a connected socket, lent to a library (libssh) that closes the handle it is given on some
// of its paths and not on others. The destructor closes it only if it still names the same connection: by then
// the number may belong to a socket of another thread.
class LentSocket {
public:
    explicit LentSocket(SocketHandle original);
    ~LentSocket();
    LentSocket(const LentSocket&) = delete;
    LentSocket& operator=(const LentSocket&) = delete;

    // invalidSocket when no second handle could be made.
    SocketHandle get() const { return handle_; }

private:
    SocketHandle handle_ = invalidSocket;
    std::string identity_;  // what tells this connection from another one with the same number
};

// How many more sockets the process may open, as far as the system keeps a count: the soft open-file limit less
// the descriptors open now on Linux; nullopt on Windows, whose sockets count against no per-process limit.
std::optional<std::size_t> socketRoom();

// "ip:port", with an IPv6 address in brackets ("[ip]:port").
std::string joinHostPort(std::string_view ip, std::uint16_t port);

// Parses "ip:port" or "[ipv6]:port" with a numeric address; no name lookups happen here.
Result<Endpoint> parseEndpoint(std::string_view address);

// A non-blocking socket whose connect has been started. A refusal that the system reports at once is an error
// here ("dial tcp <endpoint>: connect: connection refused").
Result<UniqueSocket> startConnect(const Endpoint& endpoint);

// The outcome of a connect started by startConnect, once the socket has reported writable or an error.
Status connectOutcome(SocketHandle socket, const Endpoint& endpoint);

// The first bytes the peer sent, at most `max`, left in the socket for whoever reads next. nullopt while nothing
// has arrived; an error at end of stream or when the connection broke.
inline constexpr std::size_t greetingBytes = 1024;
Result<std::optional<std::string>> peekAvailable(SocketHandle socket, const Endpoint& endpoint,
                                                 std::size_t max = greetingBytes);

// Connects under the context and the time limit: cancellation ends the attempt at once.
Result<UniqueSocket> dialTcp(const Context& ctx, const Endpoint& endpoint, std::chrono::milliseconds timeLimit);

// Waits until the peer has sent something or the deadline passes, then peeks at it.
Result<std::string> peekGreeting(SocketHandle socket, const Endpoint& endpoint, Clock::time_point deadline);

// Time from now until `deadline` for a readiness wait: never negative, rounded up to whole milliseconds so that a
// wait does not end early.
std::chrono::milliseconds timeUntil(Clock::time_point deadline);

}  // namespace kolvia::network
