/*
 * Builds and reads the 28-byte ARP payload for IPv4 over Ethernet, writing and reading every
 * multi-byte field big-endian through the put/get helpers. Requests carry the sender's MAC and IP
 * and leave the target MAC zero; replies count only when all five header fields match.
 */
#include "network/on_link/arp.h"

#include <algorithm>

namespace kolvia::network {
namespace {

constexpr std::uint16_t hardwareEthernet = 1;
constexpr std::uint16_t protocolIpv4 = 0x0800;
constexpr std::uint16_t opRequest = 1;
constexpr std::uint16_t opReply = 2;

void put16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

void put32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

std::uint16_t get16(const std::uint8_t* at) {
    // The bytes promote to int before shifting, so no bits are lost before the cast back to 16
    // bits.
    return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

std::uint32_t get32(const std::uint8_t* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

}  // namespace

// Layout: hardware type, protocol type, hardware size, protocol size, operation, sender MAC, sender IP,
// target MAC, target IP.
ArpPacket arpRequest(const MacAddress& senderMac, Ipv4 senderIp, Ipv4 target) {
    ArpPacket packet{};
    put16(&packet[0], hardwareEthernet);
    put16(&packet[2], protocolIpv4);
    // Hardware size 6 (a MAC) and protocol size 4 (an IPv4 address).
    packet[4] = 6;
    packet[5] = 4;
    put16(&packet[6], opRequest);
    std::copy(senderMac.begin(), senderMac.end(), &packet[8]);
    put32(&packet[14], senderIp);
    // The target MAC stays zero: it is what the request asks for.
    put32(&packet[24], target);
    return packet;
}

std::optional<ArpAnswer> parseArpReply(std::span<const std::uint8_t> packet) {
    if (packet.size() < arpPacketSize) return std::nullopt;
    const std::uint8_t* p = packet.data();
    if (get16(p) != hardwareEthernet || get16(p + 2) != protocolIpv4 || p[4] != 6 || p[5] != 4 ||
        get16(p + 6) != opReply) {
        return std::nullopt;
    }
    ArpAnswer answer;
    std::copy(p + 8, p + 14, answer.mac.begin());
    // Only the sender fields (bytes 8..13 and 14..17) are read; the target fields are ignored, so
    // a reply to another host's request parses too.
    answer.ip = get32(p + 14);
    return answer;
}

}  // namespace kolvia::network
