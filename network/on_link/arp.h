#pragma once
// ARP packets for IPv4 over Ethernet, as a packet socket sends and receives them (without the Ethernet header).

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "network/on_link/kernel_tables.h"

namespace kolvia::network {

inline constexpr std::size_t arpPacketSize = 28;
using ArpPacket = std::array<std::uint8_t, arpPacketSize>;

// "Who has target? Tell sender."
ArpPacket arpRequest(const MacAddress& senderMac, Ipv4 senderIp, Ipv4 target);

// The sender of an ARP reply: the address that answered and its MAC.
struct ArpAnswer {
    Ipv4 ip = 0;
    MacAddress mac{};
    bool operator==(const ArpAnswer&) const = default;
};

// The answer in packet when it is an ARP reply for IPv4 over Ethernet; nullopt for anything else (requests,
// other protocols, short or malformed packets).
std::optional<ArpAnswer> parseArpReply(std::span<const std::uint8_t> packet);

}  // namespace kolvia::network
