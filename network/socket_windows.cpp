// Sockets on Windows: SOCKET handles, WSA error codes, WSAPoll.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/wide_text_windows.h"
#include "network/socket.h"

namespace kolvia::network {
namespace {

// Winsock must be started before the first socket call of the process; it stays started until the process ends.
void ensureWinsock() {
    // A function-local static runs the lambda once, on the first call, and concurrent first calls
    // wait for it. As a result, WSAStartup is not called twice, and a failed start is not retried.
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

// Folds Winsock codes into the few SocketFailure kinds callers branch on. The raw code stays in
// SocketError, so WSAENETUNREACH and WSAEHOSTUNREACH both read as Unreachable yet still print
// their own text through socketErrorText.
SocketFailure failureOf(int err) {
    switch (err) {
        case WSAECONNREFUSED:
            return SocketFailure::Refused;
        case WSAEHOSTUNREACH:
        case WSAENETUNREACH:
            return SocketFailure::Unreachable;
        case WSAEMFILE:
        case WSAENOBUFS:
        case WSAEADDRNOTAVAIL:
        case WSA_NOT_ENOUGH_MEMORY:
            return SocketFailure::Shortage;
        default:
            return SocketFailure::Other;
    }
}

// Must run right after the failing call, since a later Winsock call on the thread may replace the
// thread's last error.
SocketError lastError() {
    const int err = ::WSAGetLastError();
    return SocketError{failureOf(err), err};
}

// With an interest of 0 no events are asked for, so a poll then reports only error or hang-up
// states.
short pollEvents(unsigned interest) {
    short events = 0;
    if ((interest & Interest::Readable) != 0) events |= POLLRDNORM;
    if ((interest & Interest::Writable) != 0) events |= POLLWRNORM;
    return events;
}

// The local and the remote address: while the original handle keeps the connection open, no other socket of this
// machine has both.
std::string identityOf(SOCKET socket) {
    // getsockname and getpeername shrink the lengths to the bytes actually used (16 for IPv4, 28
    // for IPv6), and only those bytes enter the key.
    sockaddr_storage local{};
    sockaddr_storage peer{};
    int localLength = sizeof local;
    int peerLength = sizeof peer;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        // An empty identity marks a socket whose addresses could not be read, for example one that
        // is not connected.
        return {};
    }
    // The raw address bytes, local then peer, concatenated. It is a comparison key, not readable
    // text.
    std::string identity(reinterpret_cast<const char*>(&local), static_cast<std::size_t>(localLength));
    identity.append(reinterpret_cast<const char*>(&peer), static_cast<std::size_t>(peerLength));
    return identity;
}

// inet_pton over a text that need not end in a NUL: an address is short.
bool parseAs(int family, std::string_view text, void* bytes) {
    ensureWinsock();
    // Empty text, text too long to leave room for a NUL, and any zone suffix such as fe80::1%3
    // never parse here.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('%') != std::string_view::npos) return false;
    // The buffer is zero-filled and longer than the text, so the copy is always NUL-terminated.
    char copy[INET6_ADDRSTRLEN] = {};
    text.copy(copy, text.size());
    // inet_pton returns 1 only for a valid address of the requested family; both 0 and -1 become
    // false.
    return inet_pton(family, copy, bytes) == 1;
}

}  // namespace

void closeSocket(SocketHandle socket) {
    ::closesocket(static_cast<SOCKET>(socket));
}

std::optional<std::array<std::uint8_t, 4>> ipv4Bytes(std::string_view text) {
    std::array<std::uint8_t, 4> bytes{};
    if (!parseAs(AF_INET, text, bytes.data())) return std::nullopt;
    return bytes;
}

std::optional<std::array<std::uint8_t, 16>> ipv6Bytes(std::string_view text) {
    std::array<std::uint8_t, 16> bytes{};
    if (!parseAs(AF_INET6, text, bytes.data())) return std::nullopt;
    return bytes;
}

std::optional<SocketAddress> numericSocketAddress(std::string_view ip, std::uint16_t port) {
    SocketAddress address;
    // IPv4 is tried first, writing the parsed bytes straight into the storage's sin_addr. A text
    // valid as IPv4 therefore always becomes a sockaddr_in.
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(address.storage.data()); parseAs(AF_INET, ip, &v4->sin_addr)) {
        v4->sin_family = AF_INET;
        // The port is stored in network byte order: 8080 becomes the bytes 0x1F 0x90.
        v4->sin_port = htons(port);
        address.length = sizeof(sockaddr_in);
        return address;
    }
    // Reached only when IPv4 parsing failed; the same storage is then reused as a sockaddr_in6.
    if (auto* v6 = reinterpret_cast<sockaddr_in6*>(address.storage.data()); parseAs(AF_INET6, ip, &v6->sin6_addr)) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        address.length = sizeof(sockaddr_in6);
        return address;
    }
    return std::nullopt;
}

std::string socketErrorText(const SocketError& error) {
    // Linux's words for the failures a probe meets, so that messages read alike on both systems.
    switch (error.code) {
        case WSAECONNREFUSED:
            return "connection refused";
        case WSAETIMEDOUT:
            return "connection timed out";
        case WSAEHOSTUNREACH:
            return "no route to host";
        case WSAENETUNREACH:
            return "network is unreachable";
        case WSAECONNRESET:
            return "connection reset by peer";
        case WSAECONNABORTED:
            return "software caused connection abort";
        case WSAEMFILE:
            return "too many open files";
        case WSAENOBUFS:
            return "no buffer space available";
        case WSAEADDRNOTAVAIL:
            return "cannot assign requested address";
        default:
            break;
    }
    // Any other code gets the system's own message for it.
    return windowsError("socket", static_cast<unsigned long>(error.code)).message();
}

std::expected<ConnectStart, SocketError> beginConnect(const SocketAddress& address) {
    ensureWinsock();
    const auto* sa = reinterpret_cast<const sockaddr*>(address.storage.data());
    // Not inheritable, as SOCK_CLOEXEC makes it on Linux: a child process must not keep a probe's port open.
    UniqueSocket socket(::WSASocketW(sa->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
    // An invalid handle tests false here, and its cause is read before any other call can touch
    // the error state.
    if (!socket) return std::unexpected(lastError());
    // The socket is made non-blocking before connect, so connect returns at once instead of
    // waiting for the handshake.
    u_long nonBlocking = 1;
    if (::ioctlsocket(static_cast<SOCKET>(socket.get()), FIONBIO, &nonBlocking) != 0) {
        return std::unexpected(lastError());
    }
    // Even a non-blocking connect may complete at once; true records that it already did.
    if (::connect(static_cast<SOCKET>(socket.get()), sa, static_cast<int>(address.length)) == 0) {
        return ConnectStart{std::move(socket), true};
    }
    const SocketError error = lastError();
    // WSAEWOULDBLOCK is how a non-blocking connect reports it is still in progress. The result
    // then carries false, and the outcome is read later, for example through connectError.
    if (error.code != WSAEWOULDBLOCK) return std::unexpected(error);
    return ConnectStart{std::move(socket), false};
}

// Reads SO_ERROR, the pending error of a finished non-blocking connect; nullopt means it
// connected. If getsockopt itself fails, that failure is reported instead.
std::optional<SocketError> connectError(SocketHandle socket) {
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
        err = ::WSAGetLastError();
    }
    if (err == 0) return std::nullopt;
    return SocketError{failureOf(err), err};
}

Peeked peekNow(SocketHandle socket, std::span<char> buffer) {
    // Windows has no per-call "don't wait": a socket that libssh set back to blocking is asked first.
    if (!readyNow(socket, Interest::Readable)) return Peeked{};
    // recv takes an int length, so buffers larger than 1 << 30 bytes are only partly used.
    const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30));
    // MSG_PEEK leaves the bytes queued, so a later read sees them again.
    const int n = ::recv(static_cast<SOCKET>(socket), buffer.data(), size, MSG_PEEK);
    if (n > 0) return Peeked{Peeked::State::Bytes, static_cast<std::size_t>(n), {}};
    // A return of 0 from recv is an orderly shutdown by the peer.
    if (n == 0) return Peeked{Peeked::State::Ended, 0, {}};
    const SocketError error = lastError();
    // A would-block or interrupted call counts as nothing available, the same as the early return.
    if (error.code == WSAEWOULDBLOCK || error.code == WSAEINTR) return Peeked{};
    return Peeked{Peeked::State::Failed, 0, error};
}

bool readyNow(SocketHandle socket, unsigned interest) {
    WSAPOLLFD pfd{.fd = static_cast<SOCKET>(socket), .events = pollEvents(interest), .revents = 0};
    // A zero timeout makes this a one-time check. revents may carry error or hang-up flags that
    // WSAPoll sets regardless of the events asked for, and those count as ready too.
    return ::WSAPoll(&pfd, 1, 0) > 0 && pfd.revents != 0;
}

std::expected<bool, SocketError> waitReady(SocketHandle socket, unsigned interest, Clock::time_point deadline) {
    for (;;) {
        // left is recomputed on every pass, so polls that time out loop until it reaches 0. The
        // result is then false, not an error.
        const auto left = timeUntil(deadline).count();
        if (left == 0) return false;
        WSAPOLLFD pfd{.fd = static_cast<SOCKET>(socket), .events = pollEvents(interest), .revents = 0};
        // Clamped to fit WSAPoll's int timeout.
        const int n = ::WSAPoll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left, 1'000'000'000)));
        if (n > 0) return true;
        if (n == SOCKET_ERROR) return std::unexpected(lastError());
    }
}

// WSADuplicateSocket for this very process gives a second handle to the same connection.
LentSocket::LentSocket(SocketHandle original) {
    WSAPROTOCOL_INFOW info{};
    // On any failure the constructor returns early, leaving handle_ and identity_ at their
    // defaults, which the destructor treats as nothing to close.
    if (::WSADuplicateSocketW(static_cast<SOCKET>(original), ::GetCurrentProcessId(), &info) != 0) return;
    const SOCKET copy =
        ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (copy == INVALID_SOCKET) return;
    handle_ = static_cast<SocketHandle>(copy);
    // Recorded now so the destructor can tell whether the handle still belongs to this connection.
    identity_ = identityOf(copy);
}

LentSocket::~LentSocket() {
    if (handle_ == invalidSocket || identity_.empty()) return;
    // Closes only while the handle still reports the same local and remote addresses. If the
    // handle value now refers to some other socket, it is left alone.
    if (identityOf(static_cast<SOCKET>(handle_)) == identity_) ::closesocket(static_cast<SOCKET>(handle_));
}

// Windows gives no figure here.
std::optional<std::size_t> socketRoom() {
    return std::nullopt;
}

}  // namespace kolvia::network
