#include "network/on_link/routes.h"

#include <algorithm>
#include <charconv>
#include <map>

namespace kolvia::network {

// Dotted decimal as ipsInSubnet writes it; run over every address of a scan before it starts, so it stays cheap.
std::optional<Ipv4> parseIpv4(std::string_view text) {
    Ipv4 address = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    for (int field = 0; field < 4; ++field) {
        if (field > 0 && (p == end || *p++ != '.')) return std::nullopt;
        unsigned value = 0;
        const auto [next, ec] = std::from_chars(p, end, value);
        if (ec != std::errc() || next == p || next - p > 3 || value > 255 || (*p == '0' && next - p > 1)) {
            return std::nullopt;
        }
        address = (address << 8) | value;
        p = next;
    }
    if (p != end) return std::nullopt;
    return address;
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

namespace {

// The first and the last IPv4 address of a list in ascending order (IPv4 before IPv6).
std::optional<std::pair<Ipv4, Ipv4>> ipv4Bounds(const std::vector<std::string>& ips) {
    std::optional<Ipv4> first, last;
    for (auto it = ips.begin(); it != ips.end() && !first; ++it) first = parseIpv4(*it);
    for (auto it = ips.rbegin(); it != ips.rend() && !last; ++it) last = parseIpv4(*it);
    if (!first || !last) return std::nullopt;
    return std::pair(*first, *last);
}

bool reachedDirectly(const Route& route) {
    return route.kind == RouteKind::Unicast && !route.viaGateway && route.linkIndex > 0;
}

}  // namespace

Result<RoutePlan> planRoutes(const std::vector<std::string>& ips) {
    RoutePlan plan;
    plan.linkOf.assign(ips.size(), -1);
    const auto bounds = ipv4Bounds(ips);
    if (!bounds) return plan;
    const std::vector<Ipv4Prefix> prefixes = TRY(routingPrefixes());
    // One route over the whole range that is not on a link (loopback, behind a router): no address needs a
    // look of its own, which matters for the large loopback ranges of tests and benchmarks.
    if (runStarts(bounds->first, bounds->second, prefixes).size() == 1) {
        const std::vector<Route> only = TRY(lookUpRoutes(std::span(&bounds->first, 1)));
        if (!reachedDirectly(only.front())) return plan;
    }

    // IPv6 addresses keep no run (-1).
    std::vector<Ipv4> addresses(ips.size());
    std::vector<int> runOf(ips.size(), -1);
    bool anyIpv4 = false;
    Ipv4 lowest = 0xFFFFFFFF;
    Ipv4 highest = 0;
    for (std::size_t k = 0; k < ips.size(); ++k) {
        const auto address = parseIpv4(ips[k]);
        if (!address) continue;
        addresses[k] = *address;
        runOf[k] = 0;
        anyIpv4 = true;
        lowest = std::min(lowest, *address);
        highest = std::max(highest, *address);
    }
    if (!anyIpv4) return plan;

    // One look-up per run of alike-routed addresses instead of one per address: a /16 usually has four runs
    // (network address, the machine's own address, the rest, broadcast).
    const std::vector<Ipv4> starts = runStarts(lowest, highest, prefixes);
    std::size_t cursor = 0;  // the scan's addresses come in ascending order: the run only moves forward
    for (std::size_t k = 0; k < addresses.size(); ++k) {
        if (runOf[k] < 0) continue;
        const Ipv4 address = addresses[k];
        if (address < starts[cursor]) cursor = 0;
        while (cursor + 1 < starts.size() && starts[cursor + 1] <= address) ++cursor;
        runOf[k] = static_cast<int>(cursor);
    }
    // Look up an address of the scan itself in each run: the run's first address may not be one.
    std::vector<int> askedFor(starts.size(), -1);  // per run: index into asked
    std::vector<Ipv4> asked;
    for (std::size_t k = 0; k < addresses.size(); ++k) {
        if (runOf[k] < 0 || askedFor[runOf[k]] >= 0) continue;
        askedFor[runOf[k]] = static_cast<int>(asked.size());
        asked.push_back(addresses[k]);
    }
    const std::vector<Route> routes = TRY(lookUpRoutes(asked));

    // Per look-up: the index into plan.links, or -1.
    std::vector<int> linkOfAnswer(routes.size(), -1);
    std::map<int, int> linkSlot;  // kernel link index -> index into plan.links, or -1
    for (std::size_t i = 0; i < routes.size(); ++i) {
        const Route& route = routes[i];
        if (!reachedDirectly(route)) continue;
        auto known = linkSlot.find(route.linkIndex);
        if (known == linkSlot.end()) {
            LinkDetails details = TRY(linkDetails(route.linkIndex));
            int slot = -1;
            if (needsNeighbourEntry(route, details)) {
                slot = static_cast<int>(plan.links.size());
                plan.links.push_back(OnLink{std::move(details), route.source});
            }
            known = linkSlot.emplace(route.linkIndex, slot).first;
        }
        linkOfAnswer[i] = known->second;
    }
    for (std::size_t k = 0; k < addresses.size(); ++k) {
        if (runOf[k] < 0) continue;
        plan.linkOf[k] = linkOfAnswer[askedFor[runOf[k]]];
        if (plan.linkOf[k] >= 0) ++plan.onLinkCount;
    }
    return plan;
}

}  // namespace kolvia::network
