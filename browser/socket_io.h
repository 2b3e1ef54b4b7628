#pragma once
// The few socket calls the bounded HTTP server makes itself, one implementation per operating system
// (socket_io_<os>.cpp). Sockets are the HTTP library's own handle type.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace kolvia::browser::socket_io {

using Socket = ::socket_t;

enum class Wait { Ready, TimedOut, Failed };

Wait waitReadable(Socket socket, std::chrono::milliseconds limit);
Wait waitWritable(Socket socket, std::chrono::milliseconds limit);

// Bytes received (0 at the end of the stream), or -1 on an error.
long receive(Socket socket, char* buffer, std::size_t size);
// Bytes sent, or -1 on an error.
long sendSome(Socket socket, const char* data, std::size_t size);

void shutdownAndClose(Socket socket);

// Sends small writes at once: the event stream's frames and the answers are small, and waiting to bundle them
// with the next (Nagle's algorithm, against the peer's delayed acknowledgement) costs up to 40 ms each.
void sendWithoutDelay(Socket socket);

// Readies a listening socket before it is bound: its port may be taken again at once after the program ended
// (connections of the last run may linger), but never by a second listener while this one holds it, which the
// library's own choice on Linux (SO_REUSEPORT) allows: two programs on one port would each get some of the
// page's requests, and the other one's token matches none of them.
void listenAlone(Socket socket);

// The address at either end, as text and port; empty and 0 when unknown.
void peerAddress(Socket socket, std::string& ip, int& port);
void localAddress(Socket socket, std::string& ip, int& port);

}  // namespace kolvia::browser::socket_io
