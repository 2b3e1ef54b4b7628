/*
 * Carries out the server's socket calls with POSIX poll, recv, send and setsockopt. Waits and
 * transfers retry when a signal interrupts them, so EINTR never shows as a failure. Addresses are
 * turned into text only for IPv4; any other family gives an empty address and port 0.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "browser/socket_io.h"

namespace kolvia::browser::socket_io {
namespace {

// Polls one socket for events up to limit. A negative limit becomes 0, which returns at once
// instead of waiting forever as poll's -1 would. POLLNVAL (no open descriptor) is a failure; any
// other returned event, POLLERR or POLLHUP included, is Ready, and the next receive or send
// reports the state. After EINTR it polls again with the full limit.
Wait waitFor(Socket socket, short events, std::chrono::milliseconds limit) {
    pollfd entry{.fd = socket, .events = events, .revents = 0};
    for (;;) {
        const int n = ::poll(&entry, 1, static_cast<int>(std::max<long long>(0, limit.count())));
        if (n > 0) return (entry.revents & POLLNVAL) != 0 ? Wait::Failed : Wait::Ready;
        if (n == 0) return Wait::TimedOut;
        if (errno != EINTR) return Wait::Failed;
    }
}

// Both outputs are cleared first, so an unknown family leaves them empty and 0. The port is turned
// from network to host byte order: bytes 0x1F 0x90 give 8080.
void addressOf(const sockaddr_storage& address, std::string& ip, int& port) {
    ip.clear();
    port = 0;
    if (address.ss_family != AF_INET) return;
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) != nullptr) ip = text;
    port = ntohs(v4.sin_port);
}

}  // namespace

Wait waitReadable(Socket socket, std::chrono::milliseconds limit) {
    return waitFor(socket, POLLIN, limit);
}

Wait waitWritable(Socket socket, std::chrono::milliseconds limit) {
    return waitFor(socket, POLLOUT, limit);
}

// Only EINTR is retried; 0 (the peer closed) and -1 with any other errno go straight back.
long receive(Socket socket, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::recv(socket, buffer, size, 0);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Returns how many bytes went out, which may be fewer than size.
long sendSome(Socket socket, const char* data, std::size_t size) {
    for (;;) {
        // MSG_NOSIGNAL: a page that went away must cost its connection, not the process.
        const ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL);
        if (n >= 0 || errno != EINTR) return n;
    }
}

void listenAlone(Socket socket) {
    // On Linux SO_REUSEADDR lets a listener bind over connections in TIME_WAIT, never over another listener.
    const int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void sendWithoutDelay(Socket socket) {
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void shutdownAndClose(Socket socket) {
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
}

// If getpeername fails (for example, on a socket with no peer), the outputs are reset to empty and
// 0, as for a family that is not IPv4.
void peerAddress(Socket socket, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        addressOf(address, ip, port);
    } else {
        ip.clear();
        port = 0;
    }
}

void localAddress(Socket socket, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        addressOf(address, ip, port);
    } else {
        ip.clear();
        port = 0;
    }
}

}  // namespace kolvia::browser::socket_io
