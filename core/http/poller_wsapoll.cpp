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

// The watched sockets sit in one array that WSAPoll takes as it is, the wake-up socket first; a socket that is
// forgotten swaps places with the last one, so that thousands of connects in flight cost no rebuilding per wait.
class WsaPoller final : public Poller {
public:
    WsaPoller(std::unique_ptr<WinsockUser> winsock, SOCKET wakeSocket)
        : winsock_(std::move(winsock)), wake_(wakeSocket) {
        polled_.push_back(WSAPOLLFD{.fd = wake_.get(), .events = POLLRDNORM, .revents = 0});
        keys_.push_back(0);
    }

    Status watch(NativeSocket socket, unsigned interest, std::uint64_t key) override {
        const auto s = static_cast<SOCKET>(socket);
        const auto [at, added] = index_.try_emplace(s, polled_.size());
        if (added) {
            polled_.push_back(WSAPOLLFD{.fd = s, .events = 0, .revents = 0});
            keys_.push_back(0);
        }
        polled_[at->second].events = pollEvents(interest);
        keys_[at->second] = key;
        return {};
    }

    void forget(NativeSocket socket) override {
        const auto found = index_.find(static_cast<SOCKET>(socket));
        if (found == index_.end()) return;
        const std::size_t at = found->second;
        index_.erase(found);
        const std::size_t last = polled_.size() - 1;
        if (at != last) {
            polled_[at] = polled_[last];
            keys_[at] = keys_[last];
            index_[polled_[at].fd] = at;
        }
        polled_.pop_back();
        keys_.pop_back();
    }

    Result<std::span<const Event>> wait(std::optional<std::chrono::milliseconds> timeout) override {
        int waitMs = -1;
        if (timeout) waitMs = static_cast<int>(std::clamp<std::int64_t>(timeout->count(), 0, 60'000));
        for (WSAPOLLFD& p : polled_) p.revents = 0;
        const int count = ::WSAPoll(polled_.data(), static_cast<ULONG>(polled_.size()), waitMs);
        events_.clear();
        if (count == SOCKET_ERROR) return std::unexpected(socketError("WSAPoll"));
        if (polled_.front().revents != 0) drainWakeSocket();
        for (std::size_t i = 1; i < polled_.size(); ++i) {
            const WSAPOLLFD& p = polled_[i];
            if (p.revents == 0) continue;
            events_.push_back(Event{
                .key = keys_[i],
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
    std::vector<WSAPOLLFD> polled_;                  // [0] is the wake-up socket
    std::vector<std::uint64_t> keys_;                // beside polled_
    std::unordered_map<SOCKET, std::size_t> index_;  // a watched socket's place in polled_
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
