#pragma once
// Which addresses of a scan sit on one of this machine's own links. Connecting to such an address first takes an
// entry in the kernel's neighbour (ARP) table, which is small; an address behind a gateway needs only the
// gateway's entry, and one of the machine's own addresses none.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "network/on_link/kernel_tables.h"

namespace kolvia::network {

// A link that on-link addresses of the scan are reached over.
struct OnLink {
    LinkDetails details;
    std::optional<Ipv4> source;  // this machine's address on the link, the sender of ARP requests
};

struct RoutePlan {
    std::vector<OnLink> links;
    // Per address of the scan: the index into links of the link it is reached over, or -1 when reaching it takes
    // no neighbour entry of its own (IPv6, local, behind a gateway, a link without ARP, no route).
    std::vector<int> linkOf;
    std::size_t onLinkCount = 0;
};

// Asks the kernel how each address is routed. ips are the texts of ipsInSubnets, in its ascending order (IPv4
// before IPv6).
Result<RoutePlan> planRoutes(const std::vector<std::string>& ips);

// The first address of every run of addresses in [first, last] that the prefixes route alike: a run ends where a
// prefix starts or ends. Ascending, starting with `first`.
std::vector<Ipv4> runStarts(Ipv4 first, Ipv4 last, const std::vector<Ipv4Prefix>& prefixes);

// Whether an address that the kernel routes this way is reached over the link directly, with a neighbour entry.
bool needsNeighbourEntry(const Route& route, const LinkDetails& link);

std::optional<Ipv4> parseIpv4(std::string_view text);
std::string formatIpv4(Ipv4 address);

}  // namespace kolvia::network
