// The routing, interface and neighbour tables on Windows, from the IP Helper API (GetIpForwardTable2 and its
// kin). Routes are matched here, longest prefix first, as the system's own look-up does.

// Winsock first: the IP Helper headers need its types.
// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <algorithm>
#include <memory>
#include <set>

#include "core/wide_text_windows.h"
#include "network/on_link/kernel_tables.h"

namespace kolvia::network {
namespace {

// Deleter that hands a table back to FreeMibTable, so every table from the IP Helper calls is
// freed on each path out of the function that fetched it.
struct TableFree {
    void operator()(void* table) const { ::FreeMibTable(table); }
};
template <typename T>
using Table = std::unique_ptr<T, TableFree>;

Ipv4 ipv4Of(const SOCKADDR_INET& address) {
    return ntohl(address.Ipv4.sin_addr.s_addr);
}

// One IPv4 forwarding row cut down to what look-up needs; a nextHop of 0 marks a route with no
// gateway.
struct ForwardRoute {
    Ipv4Prefix destination;
    NET_IFINDEX link = 0;
    Ipv4 nextHop = 0;
    ULONG metric = 0;
};

// Copies the rows out before the table is freed at the end of the function, so the returned routes
// outlive it.
Result<std::vector<ForwardRoute>> forwardTable() {
    MIB_IPFORWARD_TABLE2* raw = nullptr;
    if (const DWORD rc = ::GetIpForwardTable2(AF_INET, &raw); rc != NO_ERROR) {
        return fail(windowsError("GetIpForwardTable2", rc));
    }
    const Table<MIB_IPFORWARD_TABLE2> table(raw);
    std::vector<ForwardRoute> routes;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
        const MIB_IPFORWARD_ROW2& row = table->Table[i];
        // Prefix lengths above 32 would make no IPv4 mask, so those rows are dropped along with
        // non-IPv4 ones.
        if (row.DestinationPrefix.Prefix.si_family != AF_INET || row.DestinationPrefix.PrefixLength > 32) continue;
        // A next hop of any other family counts as 0, which lookUpRoutes reads as no gateway.
        const Ipv4 nextHop = row.NextHop.si_family == AF_INET ? ipv4Of(row.NextHop) : 0;
        routes.push_back(
            ForwardRoute{Ipv4Prefix{ipv4Of(row.DestinationPrefix.Prefix), row.DestinationPrefix.PrefixLength},
                         row.InterfaceIndex, nextHop, row.Metric});
    }
    return routes;
}

struct OwnAddress {
    Ipv4 address = 0;
    NET_IFINDEX link = 0;
};

// The same address on two interfaces gives two entries, in table order.
Result<std::vector<OwnAddress>> ownAddresses() {
    MIB_UNICASTIPADDRESS_TABLE* raw = nullptr;
    if (const DWORD rc = ::GetUnicastIpAddressTable(AF_INET, &raw); rc != NO_ERROR) {
        return fail(windowsError("GetUnicastIpAddressTable", rc));
    }
    const Table<MIB_UNICASTIPADDRESS_TABLE> table(raw);
    std::vector<OwnAddress> addresses;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
        const MIB_UNICASTIPADDRESS_ROW& row = table->Table[i];
        if (row.Address.si_family == AF_INET) addresses.push_back(OwnAddress{ipv4Of(row.Address), row.InterfaceIndex});
    }
    return addresses;
}

bool contains(const Ipv4Prefix& prefix, Ipv4 address) {
    // Length 0 matches every address and is handled first, because the shift below would then be
    // by the value's full width.
    if (prefix.length == 0) return true;
    const Ipv4 mask = prefix.length >= 32 ? 0xFFFFFFFF : ~((Ipv4{1} << (32 - prefix.length)) - 1);
    return (address & mask) == (prefix.first & mask);
}

// Fails when GetIfEntry2 fails for the index, for example when the interface is gone.
Result<bool> isLoopbackLink(NET_IFINDEX link) {
    MIB_IF_ROW2 row{};
    row.InterfaceIndex = link;
    if (const DWORD rc = ::GetIfEntry2(&row); rc != NO_ERROR) return fail(windowsError("GetIfEntry2", rc));
    return row.Type == IF_TYPE_SOFTWARE_LOOPBACK;
}

}  // namespace

// Gives the destination of each IPv4 route in table order, with duplicates kept.
Result<std::vector<Ipv4Prefix>> routingPrefixes() {
    const std::vector<ForwardRoute> routes = TRY(forwardTable());
    std::vector<Ipv4Prefix> prefixes;
    prefixes.reserve(routes.size());
    for (const ForwardRoute& route : routes) prefixes.push_back(route.destination);
    return prefixes;
}

// Gives one Route per input address, in input order; an address that no route contains gets a
// default Route.
Result<std::vector<Route>> lookUpRoutes(std::span<const Ipv4> addresses) {
    const std::vector<ForwardRoute> table = TRY(forwardTable());
    const std::vector<OwnAddress> own = TRY(ownAddresses());
    std::vector<Route> routes;
    routes.reserve(addresses.size());
    for (const Ipv4 address : addresses) {
        Route route;
        // One of this host's own addresses is Local at once, with no link or source set.
        if (std::any_of(own.begin(), own.end(), [&](const OwnAddress& a) { return a.address == address; })) {
            route.kind = RouteKind::Local;
            routes.push_back(route);
            continue;
        }
        const ForwardRoute* best = nullptr;
        for (const ForwardRoute& candidate : table) {
            if (!contains(candidate.destination, address)) continue;
            if (best == nullptr || candidate.destination.length > best->destination.length ||
                (candidate.destination.length == best->destination.length && candidate.metric < best->metric)) {
                best = &candidate;
            }
        }
        if (best != nullptr) {
            // A route out through a software loopback interface reaches this host, so it counts as
            // Local.
            const bool loopback = TRY(isLoopbackLink(best->link));
            route.kind = loopback ? RouteKind::Local : RouteKind::Unicast;
            route.viaGateway = best->nextHop != 0;
            route.linkIndex = static_cast<int>(best->link);
            // The source is the first own address on the chosen interface; when there is none,
            // source keeps its default.
            for (const OwnAddress& a : own) {
                if (a.link == best->link) {
                    route.source = a.address;
                    break;
                }
            }
        }
        routes.push_back(route);
    }
    return routes;
}

Result<LinkDetails> linkDetails(int linkIndex) {
    MIB_IF_ROW2 row{};
    row.InterfaceIndex = static_cast<NET_IFINDEX>(linkIndex);
    if (const DWORD rc = ::GetIfEntry2(&row); rc != NO_ERROR) return fail(windowsError("GetIfEntry2", rc));
    LinkDetails link;
    link.index = linkIndex;
    link.name = fromWide(row.Alias);
    // The MAC is copied only when the physical address has exactly the array's length; otherwise
    // the link neither resolves neighbours nor counts as ethernet.
    const bool hasMac = row.PhysicalAddressLength == link.mac.size();
    if (hasMac) std::copy_n(row.PhysicalAddress, link.mac.size(), link.mac.begin());
    link.resolvesNeighbours = hasMac && row.Type != IF_TYPE_SOFTWARE_LOOPBACK;
    link.ethernet = hasMac && (row.Type == IF_TYPE_ETHERNET_CSMACD || row.Type == IF_TYPE_IEEE80211);
    // Windows asks three times, a second apart (RFC 4861's MAX_MULTICAST_SOLICIT and RETRANS_TIMER): the default
    // resolve time stands.
    return link;
}

// Every IPv4 row counts as visible, and rows in the permanent or unreachable state count as
// reclaimable; fields not set here keep their defaults.
Result<NeighbourTableFigures> neighbourTableFigures() {
    MIB_IPNET_TABLE2* raw = nullptr;
    if (const DWORD rc = ::GetIpNetTable2(AF_INET, &raw); rc != NO_ERROR) {
        return fail(windowsError("GetIpNetTable2", rc));
    }
    const Table<MIB_IPNET_TABLE2> table(raw);
    NeighbourTableFigures figures;
    figures.visibleEntries = table->NumEntries;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
        const NL_NEIGHBOR_STATE state = table->Table[i].State;
        if (state == NlnsPermanent || state == NlnsUnreachable) ++figures.reclaimableEntries;
    }
    return figures;
}

}  // namespace kolvia::network
