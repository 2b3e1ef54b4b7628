// The kernel's routing, link and neighbour tables over rtnetlink (through libmnl, included only here). None of
// these requests needs privileges.
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if_arp.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "core/system_error.h"
#include "network/on_link/kernel_tables.h"

namespace kolvia::network {
namespace {

// Far beyond any real table; a dump that goes on longer is not worth reading.
constexpr std::size_t maxDumpMessages = 1'000'000;
// Route look-ups sent in one write; their answers fit the socket's receive buffer many times over.
constexpr std::size_t lookUpsPerBatch = 64;
// Idle neighbour entries younger than this survive the kernel's forced garbage collection.
constexpr std::chrono::milliseconds neighbourGcGrace{5000};

// Lets unique_ptr close the libmnl socket on every return path, including the early failures in
// open.
struct SocketCloser {
    void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};

// One rtnetlink socket for a few requests. Answers come within microseconds; the receive timeout only keeps a
// kernel that never answers from hanging the scan.
class Rtnetlink {
public:
    static Result<Rtnetlink> open() {
        std::unique_ptr<mnl_socket, SocketCloser> socket(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
        if (!socket) return fail(systemError("netlink socket", errno));
        // MNL_SOCKET_AUTOPID lets the kernel pick the port id that receive later checks each
        // answer against.
        if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) return fail(systemError("netlink bind", errno));
        // Two seconds: when no answer comes, recvfrom fails with a timeout and receive reports it
        // as an error instead of blocking forever.
        const timeval timeout{2, 0};
        ::setsockopt(mnl_socket_get_fd(socket.get()), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        return Rtnetlink(std::move(socket));
    }

    // A request header of the given type at `at`, with the next sequence number.
    nlmsghdr* request(void* at, std::uint16_t type, std::uint16_t flags) {
        // mnl_nlmsg_put_header zeroes the header and sets its length, so callers append the extra
        // header and attributes after it.
        nlmsghdr* header = mnl_nlmsg_put_header(at);
        header->nlmsg_type = type;
        header->nlmsg_flags = NLM_F_REQUEST | flags;
        // Sequence numbers rise by one per request on this socket; lookUpBatch relies on a batch's
        // numbers being consecutive to map answers back to addresses.
        header->nlmsg_seq = ++seq_;
        return header;
    }

    Status send(const void* data, std::size_t size) {
        if (mnl_socket_sendto(socket_.get(), data, size) < 0) return fail(systemError("netlink send", errno));
        return {};
    }

    // Reads answers and hands each one to onMessage until it returns false or the kernel ends a dump. An error
    // answer goes to onMessage too when onError is given, else it ends the exchange with its error.
    Status receive(const std::function<bool(const nlmsghdr*)>& onMessage,
                   const std::function<bool(const nlmsghdr*, int)>& onError = {}) {
        // One buffer is reused for every datagram read; each read may hold several messages.
        std::vector<char> buffer(65536);
        const unsigned portid = mnl_socket_get_portid(socket_.get());
        // messages counts every message parsed, whatever its type, so a dump that never ends stops
        // at maxDumpMessages.
        for (std::size_t messages = 0; messages < maxDumpMessages;) {
            const ssize_t n = mnl_socket_recvfrom(socket_.get(), buffer.data(), buffer.size());
            if (n < 0) return fail(systemError("netlink receive", errno));
            int left = static_cast<int>(n);
            for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data()); mnl_nlmsg_ok(header, left);
                 header = mnl_nlmsg_next(header, &left), ++messages) {
                // Messages for another port id are skipped.
                if (!mnl_nlmsg_portid_ok(header, portid)) continue;
                // NLMSG_DONE ends a dump; an exchange that is not a dump ends only when a callback
                // returns false.
                if (header->nlmsg_type == NLMSG_DONE) return {};
                if (header->nlmsg_type == NLMSG_ERROR) {
                    const auto* answer = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(header));
                    if (answer->error == 0) continue;  // an acknowledgement
                    // The kernel reports errors as negative errno values, hence the negation.
                    if (!onError) return fail(systemError("netlink", -answer->error));
                    if (!onError(header, -answer->error)) return {};
                    continue;
                }
                if (!onMessage(header)) return {};
            }
        }
        return fail("netlink: more than {} answers", maxDumpMessages);
    }

    // For NLM_F_DUMP requests: every answer goes to onMessage until NLMSG_DONE, and any error
    // answer fails the whole dump.
    Status dump(nlmsghdr* header, const std::function<void(const nlmsghdr*)>& onMessage) {
        TRY(send(header, header->nlmsg_len));
        return receive([&](const nlmsghdr* answer) {
            onMessage(answer);
            return true;
        });
    }

private:
    explicit Rtnetlink(std::unique_ptr<mnl_socket, SocketCloser> socket) : socket_(std::move(socket)) {}
    std::unique_ptr<mnl_socket, SocketCloser> socket_;
    std::uint32_t seq_ = 0;
};

// A fresh buffer for building one request; answers are read into receive's own buffer.
std::vector<char> messageBuffer() {
    return std::vector<char>(MNL_SOCKET_BUFFER_SIZE);
}

// libmnl's iteration macros assign from void*, which C++ refuses; these walk the same way.
template <typename Fn>
void forEachAttribute(const nlmsghdr* header, std::size_t offset, Fn&& fn) {
    // The walk stops at the payload's end or at the first malformed attribute, since mnl_attr_ok
    // checks each length against what remains.
    const auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(header));
    for (auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(header, offset));
         mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr))); attr = mnl_attr_next(attr)) {
        fn(attr);
    }
}

// The same walk inside a nested attribute, bounded by the nest's payload length.
template <typename Fn>
void forEachNested(const nlattr* nest, Fn&& fn) {
    const auto* tail = static_cast<const char*>(mnl_attr_get_payload(nest)) + mnl_attr_get_payload_len(nest);
    for (auto* attr = static_cast<const nlattr*>(mnl_attr_get_payload(nest));
         mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr))); attr = mnl_attr_next(attr)) {
        fn(attr);
    }
}

Ipv4 ipv4Of(const nlattr* attr) {
    std::uint32_t value = 0;
    // memcpy avoids an unaligned read; netlink carries addresses in network byte order, turned
    // here into the host order that Ipv4 uses.
    std::memcpy(&value, mnl_attr_get_payload(attr), sizeof value);
    return ntohl(value);
}

bool isIpv4(const nlattr* attr) {
    // Length alone decides: a 4-byte payload is taken as an IPv4 address.
    return mnl_attr_get_payload_len(attr) == sizeof(std::uint32_t);
}

void collectRoutePrefix(const nlmsghdr* header, std::vector<Ipv4Prefix>& prefixes) {
    if (header->nlmsg_type != RTM_NEWROUTE) return;
    const auto* route = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(header));
    // A destination length over 32 cannot be an IPv4 prefix and is dropped.
    if (route->rtm_family != AF_INET || route->rtm_dst_len > 32) return;
    Ipv4Prefix prefix{0, route->rtm_dst_len};  // without RTA_DST the route is a default route
    forEachAttribute(header, sizeof(rtmsg), [&](const nlattr* attr) {
        if (mnl_attr_get_type(attr) == RTA_DST && isIpv4(attr)) prefix.first = ipv4Of(attr);
    });
    // Every IPv4 route is kept, whatever its type or table, and repeated prefixes are not merged.
    prefixes.push_back(prefix);
}

void collectRulePrefix(const nlmsghdr* header, std::vector<Ipv4Prefix>& prefixes) {
    if (header->nlmsg_type != RTM_NEWRULE) return;
    const auto* rule = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(header));
    // A rule with dst_len 0 matches every destination and adds no boundary.
    if (rule->family != AF_INET || rule->dst_len == 0 || rule->dst_len > 32) return;
    forEachAttribute(header, sizeof(fib_rule_hdr), [&](const nlattr* attr) {
        if (mnl_attr_get_type(attr) == FRA_DST && isIpv4(attr)) prefixes.push_back({ipv4Of(attr), rule->dst_len});
    });
}

Route routeOf(const nlmsghdr* header) {
    const auto* message = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(header));
    Route route;
    // Any other type, such as RTN_UNREACHABLE or RTN_BROADCAST, leaves the kind at Other.
    if (message->rtm_type == RTN_LOCAL) route.kind = RouteKind::Local;
    if (message->rtm_type == RTN_UNICAST) route.kind = RouteKind::Unicast;
    forEachAttribute(header, sizeof(rtmsg), [&](const nlattr* attr) {
        switch (mnl_attr_get_type(attr)) {
            case RTA_OIF:
                // A malformed attribute leaves linkIndex at 0, meaning no interface.
                if (mnl_attr_validate(attr, MNL_TYPE_U32) == 0)
                    route.linkIndex = static_cast<int>(mnl_attr_get_u32(attr));
                break;
            case RTA_GATEWAY:
            // Only the presence of a gateway matters; its address is not read, so RTA_VIA counts
            // the same as RTA_GATEWAY.
            case RTA_VIA:
                route.viaGateway = true;
                break;
            case RTA_PREFSRC:
                // Only a 4-byte preferred source is kept.
                if (isIpv4(attr)) route.source = ipv4Of(attr);
                break;
            default:
                break;
        }
    });
    return route;
}

// Sends one look-up per address and reads as many answers; an address without a route answers with an error.
Status lookUpBatch(Rtnetlink& netlink, std::span<const Ipv4> addresses, std::span<Route> routes) {
    // Each request is a header, an rtmsg and one u32 attribute, all aligned, so the requests sit
    // back to back in one buffer and go out in one send.
    const std::size_t messageSize =
        MNL_ALIGN(sizeof(nlmsghdr)) + MNL_ALIGN(sizeof(rtmsg)) + MNL_ATTR_HDRLEN + MNL_ALIGN(sizeof(std::uint32_t));
    std::vector<char> buffer(messageSize * addresses.size());
    std::uint32_t firstSeq = 0;
    std::size_t used = 0;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        nlmsghdr* header = netlink.request(buffer.data() + used, RTM_GETROUTE, 0);
        // request is called once per address here, so the batch's sequence numbers are consecutive
        // and seq − firstSeq is the address's index.
        if (i == 0) firstSeq = header->nlmsg_seq;
        auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(rtmsg)));
        route->rtm_family = AF_INET;
        route->rtm_dst_len = 32;
        // A /32 destination asks for the route to exactly this address.
        mnl_attr_put_u32(header, RTA_DST, htonl(addresses[i]));
        used += MNL_ALIGN(header->nlmsg_len);
    }
    TRY(netlink.send(buffer.data(), used));

    std::size_t answered = 0;
    const auto slotOf = [&](const nlmsghdr* header) -> Route* {
        // Unsigned subtraction: an answer whose number lies outside this batch gives an offset
        // past routes.size(), wrapping if it is lower, and is ignored.
        const std::uint32_t offset = header->nlmsg_seq - firstSeq;
        return offset < routes.size() ? &routes[offset] : nullptr;
    };
    return netlink.receive(
        [&](const nlmsghdr* header) {
            // Anything but a route answer keeps the loop going.
            if (header->nlmsg_type != RTM_NEWROUTE) return true;
            if (Route* slot = slotOf(header)) {
                *slot = routeOf(header);
                ++answered;
            }
            // Returning false once every address has an answer ends receive, since look-ups get no
            // NLMSG_DONE.
            return answered < addresses.size();
        },
        [&](const nlmsghdr* header, int) {
            if (Route* slot = slotOf(header)) {
                *slot = Route{};  // no route: nothing will be sent there
                ++answered;
            }
            return answered < addresses.size();
        });
}

// (mcast_probes + app_probes) × retrans_time of the parameter set, or nullopt when it lacks them.
std::optional<std::chrono::milliseconds> resolveTimeOf(const nlattr* parms, int& ifindex) {
    std::uint64_t retrans = 0;
    std::uint32_t probes = 0;
    bool haveRetrans = false;
    bool haveProbes = false;
    // ifindex stays 0 when the set names no interface; arpTableInfo treats that set as the table's
    // default.
    ifindex = 0;
    forEachNested(parms, [&](const nlattr* attr) {
        switch (mnl_attr_get_type(attr)) {
            case NDTPA_IFINDEX:
                if (mnl_attr_validate(attr, MNL_TYPE_U32) == 0) ifindex = static_cast<int>(mnl_attr_get_u32(attr));
                break;
            case NDTPA_RETRANS_TIME:
                if (mnl_attr_validate(attr, MNL_TYPE_U64) == 0) {
                    retrans = mnl_attr_get_u64(attr);
                    haveRetrans = true;
                }
                break;
            case NDTPA_MCAST_PROBES:
            case NDTPA_APP_PROBES:
                if (mnl_attr_validate(attr, MNL_TYPE_U32) == 0) {
                    // The two probe counts are summed: with mcast_probes 3, app_probes 0 and
                    // retrans_time 1000 ms, the resolve time is 3000 ms.
                    probes += mnl_attr_get_u32(attr);
                    haveProbes = true;
                }
                break;
            default:
                break;
        }
    });
    if (!haveRetrans || !haveProbes) return std::nullopt;
    // The product is taken in 64 bits and capped at 600000 ms, ten minutes.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(retrans * probes, 600'000)));
}

// What one dump of the neighbour tables yields; a field stays empty when the kernel leaves out its
// attribute.
struct ArpTableInfo {
    std::optional<std::size_t> limit;
    std::optional<std::size_t> entries;
    std::optional<std::uint64_t> overflows;
    std::optional<std::chrono::milliseconds> defaultResolveTime;
    std::optional<std::chrono::milliseconds> linkResolveTime;
};

// The IPv4 table ("arp_cache") among the neighbour tables, with the parameters of one link when asked.
Result<ArpTableInfo> arpTableInfo(Rtnetlink& netlink, int linkIndex) {
    std::vector<char> buffer = messageBuffer();
    // NLM_F_DUMP lists every neighbour table; the requested family and the check below keep only
    // the IPv4 one.
    nlmsghdr* header = netlink.request(buffer.data(), RTM_GETNEIGHTBL, NLM_F_DUMP);
    auto* request = static_cast<ndtmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ndtmsg)));
    request->ndtm_family = AF_INET;
    ArpTableInfo info;
    TRY(netlink.dump(header, [&](const nlmsghdr* answer) {
        if (answer->nlmsg_type != RTM_NEWNEIGHTBL) return;
        const auto* table = static_cast<const ndtmsg*>(mnl_nlmsg_get_payload(answer));
        if (table->ndtm_family != AF_INET) return;
        forEachAttribute(answer, sizeof(ndtmsg), [&](const nlattr* attr) {
            switch (mnl_attr_get_type(attr)) {
                case NDTA_THRESH3:
                    // The limit is gc_thresh3.
                    if (mnl_attr_validate(attr, MNL_TYPE_U32) == 0) info.limit = mnl_attr_get_u32(attr);
                    break;
                case NDTA_CONFIG:
                    // The length is checked before the struct is copied out, since the attribute's
                    // payload need not be aligned for ndt_config.
                    if (mnl_attr_get_payload_len(attr) >= sizeof(ndt_config)) {
                        ndt_config config{};
                        std::memcpy(&config, mnl_attr_get_payload(attr), sizeof config);
                        // ndtc_entries counts the whole table, across every network namespace.
                        info.entries = config.ndtc_entries;
                    }
                    break;
                case NDTA_STATS:
                    if (mnl_attr_get_payload_len(attr) >= sizeof(ndt_stats)) {
                        ndt_stats stats{};
                        std::memcpy(&stats, mnl_attr_get_payload(attr), sizeof stats);
                        info.overflows = stats.ndts_table_fulls;
                    }
                    break;
                case NDTA_PARMS: {
                    int ifindex = 0;
                    const auto time = resolveTimeOf(attr, ifindex);
                    // The default set and the set naming linkIndex are kept apart so linkDetails
                    // can prefer the link's own; with linkIndex 0 only the default is recorded.
                    if (ifindex == 0 && time) info.defaultResolveTime = time;
                    if (ifindex != 0 && ifindex == linkIndex && time) info.linkResolveTime = time;
                    break;
                }
                default:
                    break;
            }
        });
    }));
    return info;
}

// Whether the kernel would drop this entry to make room, or never counts it against the limit.
bool isReclaimable(const nlmsghdr* header) {
    const auto* entry = static_cast<const ndmsg*>(mnl_nlmsg_get_payload(header));
    // Permanent and externally learned entries do not count against the limit.
    if ((entry->ndm_state & NUD_PERMANENT) != 0 || (entry->ndm_flags & NTF_EXT_LEARNED) != 0) return true;
    // Failed and NOARP entries count as reclaimable too.
    if ((entry->ndm_state & (NUD_FAILED | NUD_NOARP)) != 0) return true;
    bool idleAndUnused = false;
    forEachAttribute(header, sizeof(ndmsg), [&](const nlattr* attr) {
        if (mnl_attr_get_type(attr) != NDA_CACHEINFO || mnl_attr_get_payload_len(attr) < sizeof(nda_cacheinfo)) return;
        nda_cacheinfo info{};
        std::memcpy(&info, mnl_attr_get_payload(attr), sizeof info);
        // Ages are in clock ticks; the count of users leaves out the table's own reference.
        const long ticks = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
        // For example, ndm_updated 600 at 100 ticks a second is 6000 ms idle, past the 5 s grace.
        const auto idle = std::chrono::milliseconds(std::int64_t{info.ndm_updated} * 1000 / ticks);
        // Only an entry with no users besides the table and idle for at least neighbourGcGrace
        // qualifies; an entry without cache info does not.
        idleAndUnused = info.ndm_refcnt == 0 && idle >= neighbourGcGrace;
    });
    return idleAndUnused;
}

}  // namespace

Result<std::vector<Ipv4Prefix>> routingPrefixes() {
    // Each public function opens its own socket, which is closed when the function returns.
    Rtnetlink netlink = TRY_WRAP(Rtnetlink::open(), "reading the routing table");
    std::vector<Ipv4Prefix> prefixes;

    std::vector<char> buffer = messageBuffer();
    nlmsghdr* header = netlink.request(buffer.data(), RTM_GETROUTE, NLM_F_DUMP);
    auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(rtmsg)));
    route->rtm_family = AF_INET;  // every table: the local one holds this machine's own addresses
    TRY_WRAP(netlink.dump(header, [&](const nlmsghdr* answer) { collectRoutePrefix(answer, prefixes); }),
             "reading the routing table");

    // The same buffer is reused for the second request; the first dump is already complete by now.
    header = netlink.request(buffer.data(), RTM_GETRULE, NLM_F_DUMP);
    auto* rule = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(header, sizeof(fib_rule_hdr)));
    rule->family = AF_INET;
    // Rule prefixes join the route prefixes in one list, unsorted and possibly repeated.
    TRY_WRAP(netlink.dump(header, [&](const nlmsghdr* answer) { collectRulePrefix(answer, prefixes); }),
             "reading the routing rules");
    return prefixes;
}

Result<std::vector<Route>> lookUpRoutes(std::span<const Ipv4> addresses) {
    Rtnetlink netlink = TRY_WRAP(Rtnetlink::open(), "looking up routes");
    std::vector<Route> routes(addresses.size());
    // Batches bound the size of one send; 200 addresses go in batches of 64, 64, 64 and 8.
    for (std::size_t first = 0; first < addresses.size(); first += lookUpsPerBatch) {
        const std::size_t count = std::min(lookUpsPerBatch, addresses.size() - first);
        TRY_WRAP(lookUpBatch(netlink, addresses.subspan(first, count), std::span(routes).subspan(first, count)),
                 "looking up routes");
    }
    return routes;
}

Result<LinkDetails> linkDetails(int linkIndex) {
    Rtnetlink netlink = TRY_WRAP(Rtnetlink::open(), "reading link {}", linkIndex);
    std::vector<char> buffer = messageBuffer();
    // A plain request (not a dump) for one interface index; the kernel answers with one
    // RTM_NEWLINK, or with an error that fails the receive below.
    nlmsghdr* header = netlink.request(buffer.data(), RTM_GETLINK, 0);
    auto* request = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ifinfomsg)));
    request->ifi_family = AF_UNSPEC;
    request->ifi_index = linkIndex;
    TRY_WRAP(netlink.send(header, header->nlmsg_len), "reading link {}", linkIndex);

    LinkDetails link;
    link.index = linkIndex;
    bool found = false;
    TRY_WRAP(netlink.receive([&](const nlmsghdr* answer) {
        if (answer->nlmsg_type != RTM_NEWLINK) return true;
        const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(answer));
        std::size_t macLength = 0;
        forEachAttribute(answer, sizeof(ifinfomsg), [&](const nlattr* attr) {
            if (mnl_attr_get_type(attr) == IFLA_IFNAME && mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) == 0) {
                link.name = mnl_attr_get_str(attr);
            }
            if (mnl_attr_get_type(attr) == IFLA_ADDRESS) {
                macLength = mnl_attr_get_payload_len(attr);
                if (macLength == link.mac.size()) std::memcpy(link.mac.data(), mnl_attr_get_payload(attr), macLength);
            }
        });
        // Loopback counts as not resolving neighbours, as does any link without a link-layer
        // address.
        const bool arps = (info->ifi_flags & (IFF_NOARP | IFF_LOOPBACK)) == 0 && macLength > 0;
        link.resolvesNeighbours = arps;
        // Needs a 6-byte address too, so an Ethernet-typed link with another address length is not
        // swept.
        link.ethernet = arps && info->ifi_type == ARPHRD_ETHER && macLength == link.mac.size();
        found = true;
        // One link message is all that is wanted; false ends receive without reading further.
        return false;
    }),
             "reading link {}", linkIndex);
    // found stays false when receive ends without a link message, for instance on an NLMSG_DONE.
    if (!found) return fail("reading link {}: the kernel did not describe it", linkIndex);

    // A failed table read is not an error here: the link then keeps its 3000 ms default resolve
    // time.
    const auto table = arpTableInfo(netlink, linkIndex);
    if (table && table->linkResolveTime) {
        link.neighbourResolveTime = *table->linkResolveTime;
    } else if (table && table->defaultResolveTime) {
        link.neighbourResolveTime = *table->defaultResolveTime;
    }
    return link;
}

Result<NeighbourTableFigures> neighbourTableFigures() {
    Rtnetlink netlink = TRY_WRAP(Rtnetlink::open(), "reading the neighbour table");
    // linkIndex 0 records only the default parameters, which these figures do not use anyway.
    const ArpTableInfo table = TRY_WRAP(arpTableInfo(netlink, 0), "reading the neighbour table");
    NeighbourTableFigures figures;
    figures.limit = table.limit;
    figures.entries = table.entries;
    figures.overflows = table.overflows;

    std::vector<char> buffer = messageBuffer();
    nlmsghdr* header = netlink.request(buffer.data(), RTM_GETNEIGH, NLM_F_DUMP);
    auto* request = static_cast<ndmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ndmsg)));
    request->ndm_family = AF_INET;
    TRY_WRAP(netlink.dump(header,
                          [&](const nlmsghdr* answer) {
                              if (answer->nlmsg_type != RTM_NEWNEIGH) return;
                              const auto* entry = static_cast<const ndmsg*>(mnl_nlmsg_get_payload(answer));
                              if (entry->ndm_family != AF_INET) return;
                              // Counted for this process' namespace only, unlike figures.entries.
                              ++figures.visibleEntries;
                              if (isReclaimable(answer)) ++figures.reclaimableEntries;
                          }),
             "reading the neighbour table");
    return figures;
}

}  // namespace kolvia::network
