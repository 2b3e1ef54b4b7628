#include "network/routes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>

namespace kolvia::network {

std::optional<Ipv4> parseIpv4(const std::string& text) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
    return ntohl(address.s_addr);
}

std::string formatIpv4(Ipv4 address) {
    return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

std::vector<Ipv4> runStarts(Ipv4 first, Ipv4 last, const std::vector<Ipv4Prefix>& prefixes) {
    // Boundaries as 64-bit numbers: the end of a prefix that reaches 255.255.255.255 lies past the 32-bit range.
    std::vector<std::uint64_t> boundaries{first};
    for (const Ipv4Prefix& prefix : prefixes) {
        if (prefix.length > 32) continue;
        const std::uint64_t size = std::uint64_t{1} << (32 - prefix.length);
        const std::uint64_t start = prefix.first & ~(size - 1);
        for (const std::uint64_t boundary : {start, start + size}) {
            if (boundary > first && boundary <= last) boundaries.push_back(boundary);
        }
    }
    std::sort(boundaries.begin(), boundaries.end());
    boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
    return {boundaries.begin(), boundaries.end()};
}

bool needsNeighbourEntry(const Route& route, const LinkDetails& link) {
    return route.kind == RouteKind::Unicast && !route.viaGateway && route.linkIndex == link.index &&
           link.resolvesNeighbours;
}

Result<RoutePlan> planRoutes(const std::vector<std::string>& ips) {
    RoutePlan plan;
    plan.linkOf.assign(ips.size(), -1);
    std::vector<std::optional<Ipv4>> addresses;
    addresses.reserve(ips.size());
    std::optional<Ipv4> lowest, highest;
    for (const std::string& ip : ips) {
        addresses.push_back(parseIpv4(ip));
        if (!addresses.back()) continue;
        lowest = std::min(lowest.value_or(*addresses.back()), *addresses.back());
        highest = std::max(highest.value_or(*addresses.back()), *addresses.back());
    }
    if (!lowest) return plan;

    // One look-up per run of alike-routed addresses instead of one per address: a /16 usually has four runs
    // (network address, the machine's own address, the rest, broadcast).
    const std::vector<Ipv4> starts = runStarts(*lowest, *highest, TRY(routingPrefixes()));
    const auto runOf = [&](Ipv4 address) {
        return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), address) - starts.begin() - 1);
    };
    // Look up an address of the scan itself in each run: the run's first address may not be one.
    std::map<std::size_t, Ipv4> representatives;
    for (const auto& address : addresses) {
        if (address) representatives.try_emplace(runOf(*address), *address);
    }
    std::vector<Ipv4> asked;
    for (const auto& [run, address] : representatives) asked.push_back(address);
    const std::vector<Route> routes = TRY(lookUpRoutes(asked));

    // Per run: the index into plan.links, or -1.
    std::map<std::size_t, int> linkOfRun;
    std::map<int, int> linkSlot;  // kernel link index -> index into plan.links
    std::size_t i = 0;
    for (const auto& [run, address] : representatives) {
        const Route& route = routes[i++];
        int slot = -1;
        if (route.kind == RouteKind::Unicast && !route.viaGateway && route.linkIndex > 0) {
            auto known = linkSlot.find(route.linkIndex);
            if (known == linkSlot.end()) {
                LinkDetails details = TRY(linkDetails(route.linkIndex));
                int newSlot = -1;
                if (needsNeighbourEntry(route, details)) {
                    newSlot = static_cast<int>(plan.links.size());
                    plan.links.push_back(OnLink{std::move(details), route.source});
                }
                known = linkSlot.emplace(route.linkIndex, newSlot).first;
            }
            slot = known->second;
        }
        linkOfRun[run] = slot;
    }
    for (std::size_t k = 0; k < addresses.size(); ++k) {
        if (!addresses[k]) continue;
        plan.linkOf[k] = linkOfRun[runOf(*addresses[k])];
        if (plan.linkOf[k] >= 0) ++plan.onLinkCount;
    }
    return plan;
}

}  // namespace kolvia::network
