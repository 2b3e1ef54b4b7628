#pragma once
// The machine's own IPv4 networks, offered to the user as scan targets.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace kolvia::devices {

// One offered subnet: the adapter's name and its own address with the on-link prefix ("192.168.1.23/24").
struct InterfaceData {
    std::string Name;
    std::string Network;
    bool operator==(const InterfaceData&) const = default;
};

json::OrderedJson toJson(const InterfaceData& data);

// Adapters that are never offered (exact, case-sensitive names).
const std::set<std::string>& excludedInterfaces();

// One unicast or anycast address of an adapter as the platform reports it: 4 or 16 bytes, and the netmask of
// the same length when the address carries a prefix.
struct AdapterAddress {
    std::vector<std::uint8_t> address;
    std::optional<std::vector<std::uint8_t>> netmask;
};

struct Adapter {
    std::string name;
    bool up = false;  // operationally up, not merely enabled
    bool loopback = false;
    Result<std::vector<AdapterAddress>> addresses;
};

// The qualifying IPv4 subnets of the machine's adapters, in the platform's order.
Result<std::vector<InterfaceData>> GetInterfaces();

// The filtering of GetInterfaces over a given adapter list; the seam that tests feed fake adapters through.
std::vector<InterfaceData> interfacesOf(const std::vector<Adapter>& adapters);

// The platform's adapter list (getifaddrs on Linux, GetAdaptersAddresses on Windows), in the platform's order.
Result<std::vector<Adapter>> listAdapters();

}  // namespace kolvia::devices
