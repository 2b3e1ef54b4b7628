/*
 * Implements the loopback socket calls with Winsock, casting between Handle and SOCKET. Winsock is
 * started once, on first use, through addressOf or isLoopback, which listenOn and connectTo call
 * before making any socket.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <vector>

#include "tests/support/test_socket.h"

namespace kolvia::test::sockets {
namespace {

// Winsock stays started for the whole test program.
void startWinsock() {
    // A function-local static is initialized once, even with several threads calling, so
    // WSAStartup runs exactly once.
    static const bool started = [] {
        WSADATA data{};
        // Requests Winsock version 2.2; the result is kept but never checked.
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

bool addressOf(const std::string& ipv4, int port, sockaddr_in& address) {
    startWinsock();
    address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    return ::inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) == 1;
}

SOCKET raw(Handle socket) {
    return static_cast<SOCKET>(socket);
}

Handle handle(SOCKET socket) {
    // INVALID_SOCKET becomes invalid, so callers compare against one value on both systems.
    return socket == INVALID_SOCKET ? invalid : static_cast<Handle>(socket);
}

}  // namespace

Handle listenOn(const std::string& ipv4, int& port, int backlog) {
    sockaddr_in address{};
    if (!addressOf(ipv4, port, address)) return invalid;
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) return invalid;
    // getsockname takes an int length here and writes back the port chosen when port was 0.
    int length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, backlog) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::closesocket(listener);
        return invalid;
    }
    port = ntohs(address.sin_port);
    return handle(listener);
}

Handle acceptFrom(Handle listener) {
    return handle(::accept(raw(listener), nullptr, nullptr));
}

Handle connectTo(const std::string& ipv4, int port) {
    sockaddr_in address{};
    if (!addressOf(ipv4, port, address)) return invalid;
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return invalid;
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::closesocket(s);
        return invalid;
    }
    return handle(s);
}

long sendSome(Handle socket, std::string_view bytes) {
    // Winsock takes int lengths; there is no SIGPIPE to suppress, so flags are 0.
    return ::send(raw(socket), bytes.data(), static_cast<int>(bytes.size()), 0);
}

long receiveSome(Handle socket, std::span<char> buffer) {
    return ::recv(raw(socket), buffer.data(), static_cast<int>(buffer.size()), 0);
}

void closeSocket(Handle socket) {
    if (socket != invalid) ::closesocket(raw(socket));
}

int waitReadable(std::span<Watch> sockets, int timeoutMs) {
    std::vector<WSAPOLLFD> polled;
    // POLLRDNORM is the readable-data event WSAPoll takes.
    for (const Watch& w : sockets) polled.push_back(WSAPOLLFD{.fd = raw(w.socket), .events = POLLRDNORM, .revents = 0});
    const int n = ::WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), timeoutMs);
    // SOCKET_ERROR is -1, and any failure is passed on as -1.
    if (n == SOCKET_ERROR) return -1;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        // Hang-up and error count as ready, as on Linux, so a receive will not block.
        sockets[i].ready = (polled[i].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
    }
    return n;
}

bool isLoopback(const std::string& ipv4) {
    in_addr address{};
    // inet_pton needs Winsock started.
    startWinsock();
    return ::inet_pton(AF_INET, ipv4.c_str(), &address) == 1 && ipv4.starts_with("127.");
}

}  // namespace kolvia::test::sockets
