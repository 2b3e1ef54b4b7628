/*
 * Carries out the same socket calls with Winsock. Waits use WSAPoll, recv and send take lengths
 * clamped to int, and SO_EXCLUSIVEADDRUSE gives a listener sole use of its port. Nothing here
 * retries: any SOCKET_ERROR becomes -1 or Wait::Failed at once. Addresses are decoded only for
 * IPv4, and any other family gives an empty address and port 0.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>

#include "browser/socket_io.h"

namespace kolvia::browser::socket_io {
namespace {

// The limit is clamped to 0..INT_MAX milliseconds, so a negative one polls once without waiting
// and a very long one caps near 24.8 days. POLLNVAL counts as failure; any other returned event
// counts as ready.
Wait waitFor(Socket socket, short events, std::chrono::milliseconds limit) {
    WSAPOLLFD entry{.fd = socket, .events = events, .revents = 0};
    const int n = ::WSAPoll(&entry, 1, static_cast<INT>(std::clamp<long long>(limit.count(), 0, INT_MAX)));
    if (n > 0) return (entry.revents & POLLNVAL) != 0 ? Wait::Failed : Wait::Ready;
    return n == 0 ? Wait::TimedOut : Wait::Failed;
}

// Winsock takes lengths as int.
int chunk(std::size_t size) {
    // A larger size is cut to INT_MAX, so one call moves at most that many bytes and returns a
    // short count.
    return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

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
    return waitFor(socket, POLLRDNORM, limit);
}

Wait waitWritable(Socket socket, std::chrono::milliseconds limit) {
    return waitFor(socket, POLLWRNORM, limit);
}

long receive(Socket socket, char* buffer, std::size_t size) {
    // SOCKET_ERROR becomes -1, while 0 still means the peer ended the stream.
    const int n = ::recv(socket, buffer, chunk(size), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

long sendSome(Socket socket, const char* data, std::size_t size) {
    const int n = ::send(socket, data, chunk(size), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

void sendWithoutDelay(Socket socket) {
    const BOOL on = TRUE;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

void shutdownAndClose(Socket socket) {
    ::shutdown(socket, SD_BOTH);
    ::closesocket(socket);
}

void peerAddress(Socket socket, std::string& ip, int& port) {
    sockaddr_storage address{};
    // Winsock takes the length as int rather than socklen_t. On failure the outputs are reset to
    // empty and 0.
    int length = sizeof address;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        addressOf(address, ip, port);
    } else {
        ip.clear();
        port = 0;
    }
}

void localAddress(Socket socket, std::string& ip, int& port) {
    sockaddr_storage address{};
    int length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        addressOf(address, ip, port);
    } else {
        ip.clear();
        port = 0;
    }
}

void listenAlone(Socket socket) {
    // Windows' SO_REUSEADDR would let another socket bind the same address and port by force and take the page's
    // requests; SO_EXCLUSIVEADDRUSE keeps the port this listener's alone (and binds over lingering connections).
    const BOOL on = TRUE;
    ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
}

}  // namespace kolvia::browser::socket_io
