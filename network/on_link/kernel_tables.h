#pragma once
// What a scan asks the operating system's network tables: how an address is routed, what the outgoing link is,
// and how full the neighbour (ARP) table is. The answers on Linux come from rtnetlink (kernel_tables_linux.cpp);
// everything above this header is portable.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace kolvia::network {

// An IPv4 address as a number (host byte order): 10.0.0.1 is 0x0A000001.
using Ipv4 = std::uint32_t;
using MacAddress = std::array<std::uint8_t, 6>;

// The destination of a route or of a routing rule: first address and prefix length.
struct Ipv4Prefix {
    Ipv4 first = 0;
    std::uint8_t length = 0;
    bool operator==(const Ipv4Prefix&) const = default;
};

enum class RouteKind : std::uint8_t {
    Local,    // one of this machine's own addresses: no link is involved
    Unicast,  // sent out of a link, to the address itself or to a gateway
    Other,    // broadcast, multicast, unreachable, prohibited, no route at all
};

// How the kernel would send a packet to one address.
struct Route {
    RouteKind kind = RouteKind::Other;
    bool viaGateway = false;
    int linkIndex = 0;           // the outgoing interface; 0 when there is none
    std::optional<Ipv4> source;  // the address the kernel would send from
    bool operator==(const Route&) const = default;
};

// An interface as the sweep and the pacing need it.
struct LinkDetails {
    int index = 0;
    std::string name;
    MacAddress mac{};
    // Not marked NOARP and has a link-layer address: reaching an address on it takes a neighbour entry.
    bool resolvesNeighbours = false;
    // Resolves with ARP over Ethernet framing (wired, Wi-Fi, bridges, veth): an ARP sweep can run on it.
    bool ethernet = false;
    // How long an address that never answers keeps its unresolved neighbour entry (3 s unless tuned).
    std::chrono::milliseconds neighbourResolveTime{3000};
};

// Figures of the kernel's IPv4 neighbour table.
struct NeighbourTableFigures {
    std::optional<std::size_t> limit{};    // gc_thresh3: past it the kernel creates no entry and drops the packet
    std::optional<std::size_t> entries{};  // entries of every network namespace (the table is global)
    std::size_t visibleEntries = 0;        // entries of this process' namespace
    // Entries of this namespace that do not count against the limit now: exempt ones (permanent, on loopback)
    // and ones the kernel reclaims when the table is full (failed, or idle for 5 s).
    std::size_t reclaimableEntries = 0;
    // Times the kernel found the table full and dropped a packet, since it started (for benchmarks and tests).
    std::optional<std::uint64_t> overflows{};
};

// The destination prefixes of every IPv4 route (all routing tables) and of every routing rule that selects by
// destination. Between two of their boundaries every address is routed alike.
Result<std::vector<Ipv4Prefix>> routingPrefixes();

// The kernel's route to each address, in the same order.
Result<std::vector<Route>> lookUpRoutes(std::span<const Ipv4> addresses);

Result<LinkDetails> linkDetails(int linkIndex);

Result<NeighbourTableFigures> neighbourTableFigures();

}  // namespace kolvia::network
