/*
 * Turns the platform's adapter list into the IPv4 subnets that are offered. interfacesOf skips
 * adapters that are down, loopback or excluded by name, and logs those whose addresses could not
 * be read. It keeps each IPv4 or v4-mapped address that has a netmask, written as the dotted
 * address plus its prefix. GetInterfaces runs listAdapters through it.
 */
#include "devices/interfaces.h"

#include <fmt/format.h>

#include <bit>

#include "core/log.h"

namespace kolvia::devices {
namespace {

bool isV4Mapped(const std::vector<std::uint8_t>& a) {
    // A v4-mapped address is ten zero bytes, then FF FF, then the IPv4 address, as in
    // ::ffff:192.168.1.2.
    if (a.size() != 16) return false;
    for (std::size_t i = 0; i < 10; ++i) {
        if (a[i] != 0) return false;
    }
    return a[10] == 0xFF && a[11] == 0xFF;
}

// The last four bytes of a v4-mapped address or mask, or the four bytes of an IPv4 one.
std::array<std::uint8_t, 4> lastFour(const std::vector<std::uint8_t>& bytes) {
    // Callers pass only 4- or 16-byte vectors, so the offset is 0 or 12.
    const std::size_t offset = bytes.size() - 4;
    return {bytes[offset], bytes[offset + 1], bytes[offset + 2], bytes[offset + 3]};
}

// "/24" for a run of leading one bits; a mask of any other shape is written as eight hex digits.
std::string prefixText(const std::array<std::uint8_t, 4>& mask) {
    const std::uint32_t bits =
        (std::uint32_t{mask[0]} << 24) | (std::uint32_t{mask[1]} << 16) | (std::uint32_t{mask[2]} << 8) | mask[3];
    const int ones = std::countl_one(bits);
    if (ones == 32 || (bits << ones) == 0) return fmt::format("{}", ones);
    return fmt::format("{:08x}", bits);
}

std::optional<InterfaceData> ipv4Entry(const std::string& adapter, const AdapterAddress& entry) {
    if (!entry.netmask) return std::nullopt;  // anycast: no prefix
    const auto& address = entry.address;
    const bool ipv4 = address.size() == 4 || isV4Mapped(address);
    // Only the last four bytes of the address and of the mask are used, whichever of the two
    // lengths each has.
    if (!ipv4 || (entry.netmask->size() != 4 && entry.netmask->size() != 16)) return std::nullopt;
    const auto a = lastFour(address);
    return InterfaceData{adapter,
                         fmt::format("{}.{}.{}.{}/{}", a[0], a[1], a[2], a[3], prefixText(lastFour(*entry.netmask)))};
}

}  // namespace

json::OrderedJson toJson(const InterfaceData& data) {
    return {{"name", data.Name}, {"network", data.Network}};
}

const std::set<std::string>& excludedInterfaces() {
    static const std::set<std::string> names = {"vEthernet (WSL (Hyper-V firewall))"};
    return names;
}

std::vector<InterfaceData> interfacesOf(const std::vector<Adapter>& adapters) {
    std::vector<InterfaceData> result;
    for (const Adapter& adapter : adapters) {
        if (!adapter.up || adapter.loopback || excludedInterfaces().contains(adapter.name)) continue;
        if (!adapter.addresses) {
            logf("Could not get addresses for interface {}: {}", adapter.name, adapter.addresses.error());
            continue;
        }
        for (const AdapterAddress& address : *adapter.addresses) {
            if (auto entry = ipv4Entry(adapter.name, address)) result.push_back(std::move(*entry));
        }
    }
    return result;
}

Result<std::vector<InterfaceData>> GetInterfaces() {
    auto adapters = TRY(listAdapters());
    return interfacesOf(adapters);
}

}  // namespace kolvia::devices
