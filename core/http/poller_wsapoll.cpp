// Windows: WSAPoll over the watched sockets. WSAPoll cannot wait for anything but sockets, so wake() sends a
// datagram to a loopback UDP socket of the poller's own that is always watched for reading.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/http/poller.h"
#include "core/wide_text_windows.h"

namespace kolvia::http {
namespace {

class Socket {
public:
    explicit Socket(SOCKET socket = INVALID_SOCKET) : socket_(socket) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    }
    SOCKET get() const { return socket_; }
    SOCKET release() { return std::exchange(socket_, INVALID_SOCKET); }

private:
    SOCKET socket_;
};

// Keeps Winsock started for as long as a poller lives; the calls are counted by the system.
class WinsockUser {
public:
    WinsockUser() {
        WSADATA data{};
        started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    WinsockUser(const WinsockUser&) = delete;
    WinsockUser& operator=(const WinsockUser&) = delete;
    ~WinsockUser() {
        if (started_) ::WSACleanup();
    }
    bool started() const { return started_; }

private:
    bool started_ = false;
};

short pollEvents(unsigned interest) {
    short events = 0;
    if ((interest & Poller::Readable) != 0) events |= POLLRDNORM;
    if ((interest & Poller::Writable) != 0) events |= POLLWRNORM;
    return events;
}

Error socketError(std::string_view call) {
    return windowsError(call, static_cast<unsigned long>(::WSAGetLastError()));
}

// A UDP socket on 127.0.0.1 connected to itself: what it sends, it receives.
Result<SOCKET> makeWakeSocket() {
    SOCKET raw = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (raw == INVALID_SOCKET) return std::unexpected(socketError("socket"));
    Socket owner(raw);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (::bind(raw, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return std::unexpected(socketError("bind"));
    if (::getsockname(raw, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::unexpected(socketError("getsockname"));
    if (::connect(raw, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return std::unexpected(socketError("connect"));
    u_long nonBlocking = 1;
    if (::ioctlsocket(raw, FIONBIO, &nonBlocking) != 0) return std::unexpected(socketError("ioctlsocket"));
    return owner.release();
}

class WsaPoller final : public Poller {
public:
    WsaPoller(std::unique_ptr<WinsockUser> winsock, SOCKET wakeSocket)
        : winsock_(std::move(winsock)), wake_(wakeSocket) {}

    Status watch(NativeSocket socket, unsigned interest) override {
        watched_[static_cast<SOCKET>(socket)] = pollEvents(interest);
        return {};
    }

    void forget(NativeSocket socket) override { watched_.erase(static_cast<SOCKET>(socket)); }

    Result<std::span<const Event>> wait(std::optional<std::chrono::milliseconds> timeout) override {
        polled_.clear();
        polled_.push_back(WSAPOLLFD{.fd = wake_.get(), .events = POLLRDNORM, .revents = 0});
        for (const auto& [socket, events] : watched_)
            polled_.push_back(WSAPOLLFD{.fd = socket, .events = events, .revents = 0});
        int waitMs = -1;
        if (timeout) waitMs = static_cast<int>(std::clamp<std::int64_t>(timeout->count(), 0, 60'000));
        const int count = ::WSAPoll(polled_.data(), static_cast<ULONG>(polled_.size()), waitMs);
        events_.clear();
        if (count == SOCKET_ERROR) return std::unexpected(socketError("WSAPoll"));
        if (polled_.front().revents != 0) drainWakeSocket();
        for (std::size_t i = 1; i < polled_.size(); ++i) {
            const WSAPOLLFD& p = polled_[i];
            if (p.revents == 0) continue;
            events_.push_back(Event{
                .socket = static_cast<NativeSocket>(p.fd),
                .readable = (p.revents & POLLRDNORM) != 0,
                .writable = (p.revents & POLLWRNORM) != 0,
                .failed = (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0,
            });
        }
        return std::span<const Event>(events_);
    }

    void wake() override {
        const char byte = 0;
        // A full buffer already wakes the wait; nothing else can fail here.
        ::send(wake_.get(), &byte, 1, 0);
    }

private:
    void drainWakeSocket() {
        std::array<char, 64> buffer{};
        for (int i = 0; i < 1024 && ::recv(wake_.get(), buffer.data(), static_cast<int>(buffer.size()), 0) > 0; ++i) {
        }
    }

    std::unique_ptr<WinsockUser> winsock_;  // outlives the socket below, which is declared after it
    Socket wake_;
    std::unordered_map<SOCKET, short> watched_;
    std::vector<WSAPOLLFD> polled_;
    std::vector<Event> events_;
};

}  // namespace

Result<std::unique_ptr<Poller>> Poller::create() {
    auto winsock = std::make_unique<WinsockUser>();
    if (!winsock->started()) return std::unexpected(socketError("WSAStartup"));
    const SOCKET wakeSocket = TRY(makeWakeSocket());
    return std::make_unique<WsaPoller>(std::move(winsock), wakeSocket);
}

}  // namespace kolvia::http
