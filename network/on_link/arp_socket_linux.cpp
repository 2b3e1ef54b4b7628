// An AF_PACKET socket for ARP on one interface.
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/system_error.h"
#include "network/on_link/arp_socket.h"
#include "network/socket.h"

namespace kolvia::network {
namespace {

// Only ARP replies reach the socket: on a busy link the requests of every other host would fill its buffer.
// The packet starts at the ARP header (a datagram socket); the operation is the 16-bit field at offset 6.
constexpr std::uint16_t arpReply = 2;
sock_filter replyFilter[] = {
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arpReply, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, 0xFFFF),
    BPF_STMT(BPF_RET | BPF_K, 0),
};

sockaddr_ll linkAddress(int index) {
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ARP);
    address.sll_ifindex = index;
    return address;
}

class PacketSocket final : public ArpSocket {
public:
    PacketSocket(UniqueSocket fd, int linkIndex) : fd_(std::move(fd)), broadcast_(linkAddress(linkIndex)) {
        broadcast_.sll_halen = ETH_ALEN;
        std::memset(broadcast_.sll_addr, 0xFF, ETH_ALEN);
    }

    Result<bool> broadcast(std::span<const std::uint8_t> packet) override {
        const ssize_t n = ::sendto(fd_.get(), packet.data(), packet.size(), 0,
                                   reinterpret_cast<const sockaddr*>(&broadcast_), sizeof broadcast_);
        if (n >= 0) return true;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR) return false;
        return fail(systemError("sending an ARP request", errno));
    }

    Result<std::size_t> receive(std::span<std::uint8_t> buffer) override {
        for (;;) {
            const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            return fail(systemError("receiving ARP replies", errno));
        }
    }

    Status wait(Clock::time_point until) override {
        const auto left = std::max(until - Clock::now(), Clock::duration::zero());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        pollfd pfd{fd_.get(), POLLIN, 0};
        if (::ppoll(&pfd, 1, &timeout, nullptr) < 0 && errno != EINTR) {
            return fail(systemError("waiting for ARP replies", errno));
        }
        return {};
    }

private:
    UniqueSocket fd_;
    sockaddr_ll broadcast_;
};

}  // namespace

std::expected<std::unique_ptr<ArpSocket>, ArpSocketError> openArpSocket(const LinkDetails& link) {
    const auto failure = [&](std::string_view step, int err) {
        const auto kind = err == EPERM || err == EACCES ? ArpSocketFailure::NotPermitted : ArpSocketFailure::Failed;
        return std::unexpected(ArpSocketError{kind, systemError(fmt::format("{} on {}", step, link.name), err)});
    };
    // Protocol 0 receives nothing until bind names the protocol and the link: no other link's packets slip in.
    UniqueSocket fd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return failure("opening a packet socket", errno);
    const sock_fprog program{static_cast<unsigned short>(std::size(replyFilter)), replyFilter};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
        return failure("filtering a packet socket", errno);
    }
    // Our own requests would otherwise come back to us, 20,000 a second.
    const int on = 1;
    ::setsockopt(fd.get(), SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on);
    const sockaddr_ll address = linkAddress(link.index);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return failure("binding a packet socket", errno);
    }
    return std::make_unique<PacketSocket>(std::move(fd), link.index);
}

}  // namespace kolvia::network
