#pragma once
// An ARP socket without a link: it answers the requests for the addresses it is told, after their delay, and can
// report a full queue or a broken link.

#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "network/on_link/arp.h"
#include "network/on_link/arp_socket.h"

namespace kolvia::network {

// The reply that `ip` (with a made-up MAC) sends to a request.
inline ArpPacket arpReplyFrom(Ipv4 ip) {
    ArpPacket reply = arpRequest(MacAddress{2, 0, 0, 0, 0, static_cast<std::uint8_t>(ip)}, ip, 0x0A000064);
    reply[7] = 2;  // the operation: reply
    return reply;
}

class FakeArpSocket final : public ArpSocket {
public:
    std::map<Ipv4, Clock::duration> answers;  // who answers, and how late
    std::size_t busyEvery = 0;                // every n-th request first finds the queue full
    std::size_t failSendAfter = 0;            // the link breaks after this many requests (0: never)
    std::vector<Ipv4> asked;
    std::vector<Clock::time_point> askedAt;
    std::vector<std::pair<Clock::time_point, ArpPacket>> unasked;  // extra packets that arrive at a time

    Result<bool> broadcast(std::span<const std::uint8_t> packet) override {
        if (failSendAfter > 0 && asked.size() >= failSendAfter) {
            return fail("sending an ARP request: Network is down");
        }
        if (busyEvery > 0 && ++attempts_ % busyEvery == 0) return false;
        const Ipv4 target = (Ipv4{packet[24]} << 24) | (Ipv4{packet[25]} << 16) | (Ipv4{packet[26]} << 8) | packet[27];
        asked.push_back(target);
        askedAt.push_back(Clock::now());
        if (const auto it = answers.find(target); it != answers.end()) {
            pending_.emplace(Clock::now() + it->second, arpReplyFrom(target));
        }
        return true;
    }

    Result<std::size_t> receive(std::span<std::uint8_t> buffer) override {
        for (const auto& [at, packet] : unasked) pending_.emplace(at, packet);
        unasked.clear();
        if (pending_.empty() || pending_.begin()->first > Clock::now()) return 0;
        const ArpPacket packet = pending_.begin()->second;
        pending_.erase(pending_.begin());
        std::copy(packet.begin(), packet.end(), buffer.begin());
        return packet.size();
    }

    Status wait(Clock::time_point until) override {
        if (!pending_.empty()) until = std::min(until, pending_.begin()->first);
        std::this_thread::sleep_until(until);
        return {};
    }

private:
    std::size_t attempts_ = 0;
    std::multimap<Clock::time_point, ArpPacket> pending_;
};

// Hands a shared fake to code that takes ownership of its socket.
class SharedArpSocket final : public ArpSocket {
public:
    explicit SharedArpSocket(std::shared_ptr<ArpSocket> socket) : socket_(std::move(socket)) {}
    Result<bool> broadcast(std::span<const std::uint8_t> packet) override { return socket_->broadcast(packet); }
    Result<std::size_t> receive(std::span<std::uint8_t> buffer) override { return socket_->receive(buffer); }
    Status wait(Clock::time_point until) override { return socket_->wait(until); }

private:
    std::shared_ptr<ArpSocket> socket_;
};

}  // namespace kolvia::network
