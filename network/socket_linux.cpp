// Sockets on Linux: descriptors, errno, poll(2).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "network/socket.h"

namespace kolvia::network {
namespace {

// Sorts errno into the kinds the probes act on. EADDRNOTAVAIL (no free local port) and EAGAIN
// count as Shortage, meaning "not now" rather than "not there".
SocketFailure failureOf(int err) {
    switch (err) {
        case ECONNREFUSED:
            return SocketFailure::Refused;
        case EHOSTUNREACH:
        case ENETUNREACH:
            return SocketFailure::Unreachable;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case EADDRNOTAVAIL:
        case EAGAIN:
            return SocketFailure::Shortage;
        default:
            return SocketFailure::Other;
    }
}

SocketError errorOf(int err) {
    return SocketError{failureOf(err), err};
}

// Errors and hang-ups need no bits, because poll always reports them in revents.
short pollEvents(unsigned interest) {
    short events = 0;
    if ((interest & Interest::Readable) != 0) events |= POLLIN;
    if ((interest & Interest::Writable) != 0) events |= POLLOUT;
    return events;
}

// poll takes its timeout as an int of milliseconds, so waits longer than 10^9 ms are capped. The
// caller's loop then waits again for the rest.
int pollTimeout(Clock::time_point deadline) {
    const auto ms = timeUntil(deadline).count();
    return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

// The device and inode of the open socket, as "dev:ino". A failed fstat gives an empty identity,
// and the destructor never closes on an empty one.
std::string identityOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {};
    return fmt::format("{}:{}", st.st_dev, st.st_ino);
}

std::size_t openDescriptors() {
    std::error_code ec;
    std::size_t count = 0;
    // Each entry of /proc/self/fd is an open descriptor. On an error the count so far is returned,
    // which is 0 when the directory cannot be opened.
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        ++count;
    }
    return count;
}

// inet_pton over a text that need not end in a NUL: an address is short.
bool parseAs(int family, std::string_view text, void* bytes) {
    // No valid address text reaches INET6_ADDRSTRLEN (46), so a longer one fails without being
    // copied. The zeroed buffer supplies the NUL terminator that inet_pton needs.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
    char copy[INET6_ADDRSTRLEN] = {};
    text.copy(copy, text.size());
    return inet_pton(family, copy, bytes) == 1;
}

}  // namespace

void closeSocket(SocketHandle socket) {
    ::close(socket);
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
    // IPv4 is tried first, and inet_pton writes straight into the storage. A text that parses as
    // neither family returns nullopt.
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(address.storage.data()); parseAs(AF_INET, ip, &v4->sin_addr)) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        address.length = sizeof(sockaddr_in);
        return address;
    }
    if (auto* v6 = reinterpret_cast<sockaddr_in6*>(address.storage.data()); parseAs(AF_INET6, ip, &v6->sin6_addr)) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        address.length = sizeof(sockaddr_in6);
        return address;
    }
    return std::nullopt;
}

std::string socketErrorText(const SocketError& error) {
    // strerror's text with a lower-case first letter, as the rest of our messages read.
    std::string text = std::strerror(error.code);
    // "Connection refused" becomes "connection refused".
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::expected<ConnectStart, SocketError> beginConnect(const SocketAddress& address) {
    const auto* sa = reinterpret_cast<const sockaddr*>(address.storage.data());
    // SOCK_NONBLOCK makes connect return at once. SOCK_CLOEXEC keeps the descriptor out of child
    // processes.
    UniqueSocket socket(::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) return std::unexpected(errorOf(errno));
    // 0 means connected at once and EINPROGRESS means pending. Any other errno, such as
    // ECONNREFUSED or EMFILE, is reported now.
    if (::connect(socket.get(), sa, address.length) == 0) return ConnectStart{std::move(socket), true};
    if (errno != EINPROGRESS) return std::unexpected(errorOf(errno));
    return ConnectStart{std::move(socket), false};
}

std::optional<SocketError> connectError(SocketHandle socket) {
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR holds the connect's deferred error. If getsockopt itself fails, its own errno is
    // reported instead.
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) return std::nullopt;
    return errorOf(err);
}

Peeked peekNow(SocketHandle socket, std::span<char> buffer) {
    // MSG_PEEK leaves the bytes queued, and MSG_DONTWAIT keeps the call from blocking. A return of
    // 0 is an orderly close by the peer.
    const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Peeked{Peeked::State::Bytes, static_cast<std::size_t>(n), {}};
    if (n == 0) return Peeked{Peeked::State::Ended, 0, {}};
    // An interrupted or would-block peek counts as nothing having arrived yet.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Peeked{};
    return Peeked{Peeked::State::Failed, 0, errorOf(errno)};
}

bool readyNow(SocketHandle socket, unsigned interest) {
    pollfd pfd{socket, pollEvents(interest), 0};
    // A timeout of 0 polls once without waiting. revents also carries POLLERR and POLLHUP, so a
    // broken socket counts as ready.
    return ::poll(&pfd, 1, 0) > 0 && pfd.revents != 0;
}

std::expected<bool, SocketError> waitReady(SocketHandle socket, unsigned interest, Clock::time_point deadline) {
    for (;;) {
        const int timeout = pollTimeout(deadline);
        // timeUntil rounds up, so it is 0 only once the deadline has passed; false therefore
        // always means timed out.
        if (timeout == 0) return false;
        pollfd pfd{socket, pollEvents(interest), 0};
        const int n = ::poll(&pfd, 1, timeout);
        if (n > 0) return true;
        // On EINTR the loop polls again, with the time left worked out afresh from the deadline.
        if (n < 0 && errno != EINTR) return std::unexpected(errorOf(errno));
    }
}

// A duplicate descriptor, and the device and inode of the socket behind it: the original stays open meanwhile,
// so no other socket can have that inode.
LentSocket::LentSocket(SocketHandle original) : handle_(::dup(original)) {
    // A failed dup leaves handle_ at -1, which get() returns as invalidSocket. The identity is
    // taken while the original is still open.
    if (handle_ >= 0) identity_ = identityOf(handle_);
}

LentSocket::~LentSocket() {
    // Closed only when the number still names the same device and inode. If the library closed it
    // and the number was reused, the identities differ and the other socket is left open.
    if (handle_ >= 0 && !identity_.empty() && identityOf(handle_) == identity_) ::close(handle_);
}

std::optional<std::size_t> socketRoom() {
    rlimit files{};
    // With no finite soft limit there is no count to give. For example, a limit of 1024 with 40
    // descriptors open gives 984, and more open than the limit gives 0.
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return std::nullopt;
    const std::size_t open = openDescriptors();
    return files.rlim_cur > open ? files.rlim_cur - open : 0;
}

}  // namespace kolvia::network
