#pragma once
// Plain TCP on loopback for the test servers that speak their own bytes (the forward proxy): the few socket
// calls whose types and errors differ between Linux and Windows. test_socket_linux.cpp, test_socket_windows.cpp.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kolvia::test::sockets {

using Handle = std::intptr_t;  // a descriptor on Linux, a SOCKET on Windows
inline constexpr Handle invalid = -1;

// A listening socket on ipv4:port (0: a free port, then written to port); invalid on failure.
Handle listenOn(const std::string& ipv4, int& port, int backlog);
// The next connection, or invalid.
Handle acceptFrom(Handle listener);
// A connected socket, or invalid.
Handle connectTo(const std::string& ipv4, int port);
// Bytes sent (no SIGPIPE on a closed peer), or -1.
long sendSome(Handle socket, std::string_view bytes);
// Bytes received, 0 at the end, -1 on failure.
long receiveSome(Handle socket, std::span<char> buffer);
void closeSocket(Handle socket);

struct Watch {
    Handle socket = invalid;
    bool ready = false;  // readable, closed by the peer, or failed: a receive will not block
};
// Waits up to timeoutMs for any socket to be ready; fills in ready. Returns how many are, or -1 on failure.
int waitReadable(std::span<Watch> sockets, int timeoutMs);

// True when ipv4 is a dotted IPv4 address in 127.0.0.0/8.
bool isLoopback(const std::string& ipv4);

}  // namespace kolvia::test::sockets
