/*
 * Implements the loopback socket calls with POSIX sockets, treating each Handle as a file
 * descriptor. Each socket is made close-on-exec, and errors come back as invalid or -1 rather than
 * errno.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "tests/support/test_socket.h"

namespace kolvia::test::sockets {
namespace {

// Zero-fills the address, stores the port in network order, and is true only for a dotted IPv4
// text that inet_pton accepts.
bool addressOf(const std::string& ipv4, int port, sockaddr_in& address) {
    address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) == 1;
}

int fd(Handle socket) {
    return static_cast<int>(socket);
}

}  // namespace

Handle listenOn(const std::string& ipv4, int& port, int backlog) {
    sockaddr_in address{};
    if (!addressOf(ipv4, port, address)) return invalid;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return invalid;
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, backlog) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        return invalid;
    }
    port = ntohs(address.sin_port);
    return listener;
}

Handle acceptFrom(Handle listener) {
    const int client = ::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
    return client < 0 ? invalid : client;
}

Handle connectTo(const std::string& ipv4, int port) {
    sockaddr_in address{};
    if (!addressOf(ipv4, port, address)) return invalid;
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return invalid;
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(s);
        return invalid;
    }
    return s;
}

long sendSome(Handle socket, std::string_view bytes) {
    // MSG_NOSIGNAL turns a closed peer into -1 with EPIPE instead of a SIGPIPE that would end the
    // process.
    return ::send(fd(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

long receiveSome(Handle socket, std::span<char> buffer) {
    return ::recv(fd(socket), buffer.data(), buffer.size(), 0);
}

void closeSocket(Handle socket) {
    if (socket != invalid) ::close(fd(socket));
}

int waitReadable(std::span<Watch> sockets, int timeoutMs) {
    std::vector<pollfd> polled;
    for (const Watch& w : sockets) polled.push_back(pollfd{fd(w.socket), POLLIN, 0});
    const int n = ::poll(polled.data(), polled.size(), timeoutMs);
    // An interrupted poll counts as a timeout, so callers simply wait again.
    if (n < 0) return errno == EINTR ? 0 : -1;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        // Hang-up and error count as ready too, so the next receive returns 0 or -1 instead of
        // blocking.
        sockets[i].ready = (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
    return n;
}

bool isLoopback(const std::string& ipv4) {
    in_addr address{};
    return inet_pton(AF_INET, ipv4.c_str(), &address) == 1 && ipv4.starts_with("127.");
}

}  // namespace kolvia::test::sockets
