// The floor of a Windows scan: a bare Winsock connect loop (non-blocking connects, WSAPoll, a fixed window in
// flight) over count addresses from first on, to one port. Prints how many connects were made and how long the
// loop took. Under Wine it meets the same costs as the program's scan loop, so the two compare fairly.
//
// Usage: winsock_sweep FIRST_IPV4 COUNT PORT IN_FLIGHT TIME_LIMIT_MS
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Pending {
    SOCKET socket;
    Clock::time_point deadline;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: winsock_sweep FIRST_IPV4 COUNT PORT IN_FLIGHT TIME_LIMIT_MS\n");
        return 2;
    }
    WSADATA data{};
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
    in_addr first{};
    if (::inet_pton(AF_INET, argv[1], &first) != 1) return 2;
    const unsigned long count = std::strtoul(argv[2], nullptr, 10);
    const auto port = static_cast<u_short>(std::strtoul(argv[3], nullptr, 10));
    const std::size_t inFlight = std::strtoul(argv[4], nullptr, 10);
    const std::chrono::milliseconds timeLimit(std::strtoul(argv[5], nullptr, 10));

    const auto start = Clock::now();
    std::vector<WSAPOLLFD> polled;
    std::vector<Clock::time_point> deadlines;
    unsigned long next = 0;
    unsigned long connected = 0;
    while (next < count || !polled.empty()) {
        while (polled.size() < inFlight && next < count) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(ntohl(first.s_addr) + next++);
            const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            if (s == INVALID_SOCKET) return 1;
            u_long nonBlocking = 1;
            ::ioctlsocket(s, FIONBIO, &nonBlocking);
            if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                ++connected;
                ::closesocket(s);
                continue;
            }
            if (::WSAGetLastError() != WSAEWOULDBLOCK) {
                ::closesocket(s);
                continue;
            }
            polled.push_back(WSAPOLLFD{.fd = s, .events = POLLWRNORM, .revents = 0});
            deadlines.push_back(Clock::now() + timeLimit);
        }
        if (polled.empty()) continue;
        const int n = ::WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), 100);
        if (n == SOCKET_ERROR) return 1;
        const auto now = Clock::now();
        for (std::size_t i = polled.size(); i-- > 0;) {
            const bool ready = polled[i].revents != 0;
            if (!ready && deadlines[i] > now) continue;
            if ((polled[i].revents & POLLWRNORM) != 0 && (polled[i].revents & (POLLERR | POLLHUP)) == 0) ++connected;
            ::closesocket(polled[i].fd);
            polled[i] = polled.back();
            polled.pop_back();
            deadlines[i] = deadlines.back();
            deadlines.pop_back();
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%lu addresses, %lu connected, %.3f s\n", count, connected, seconds);
    ::WSACleanup();
    return 0;
}
