#pragma once
// How a scan reaches the addresses on this machine's own links without overflowing the kernel's neighbour table:
// with an ARP sweep when the process may open a packet socket (only the addresses that answer are probed), else
// by pacing, so that no more on-link probes wait for an answer than the table has room for.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "network/on_link/arp_socket.h"
#include "network/on_link/arp_sweep.h"
#include "network/on_link/neighbour_budget.h"
#include "network/on_link/neighbour_room.h"
#include "network/on_link/pacing_notice.h"
#include "network/on_link/routes.h"

namespace kolvia::network {

enum class OnLinkMode : std::uint8_t {
    Direct,  // all on-link addresses fit the table at once (or there are none): nothing changes
    Swept,   // an ARP sweep decided which on-link addresses to probe
    Paced,   // on-link probes wait for room in the table
};

enum class ArpSweepUse : std::uint8_t {
    WhenPermitted,  // sweep when a packet socket can be opened, else pace
    Never,          // always pace
};

struct OnLinkSettings {
    ArpSweepUse sweep = ArpSweepUse::WhenPermitted;
    SweepOptions sweepOptions;
};

// The operating system's answers; tests replace them.
struct OnLinkSystem {
    std::function<Result<RoutePlan>(const std::vector<std::string>&)> routes = planRoutes;
    std::function<NeighbourRoom()> room = readNeighbourRoom;
    std::function<std::expected<std::unique_ptr<ArpSocket>, ArpSocketError>(const LinkDetails&)> openSocket =
        openArpSocket;
};

// What the scan loop needs to keep its on-link probes within the table.
struct NeighbourPacing {
    std::vector<bool> onLink;  // per address of OnLinkPlan::addresses
    NeighbourBudget budget;
};

struct OnLinkPlan {
    OnLinkMode mode = OnLinkMode::Direct;
    // What the loop probes: every address, less the on-link ones that stayed silent in the sweep.
    std::vector<std::string> addresses;
    std::uint64_t sweptSilent = 0;  // addresses left out; the sweep reported them done
    std::optional<NeighbourPacing> pacing;
    std::optional<PacingNotice> notice;  // set when the loop will pace
    std::size_t onLinkAddresses = 0;
    std::size_t arpAnswers = 0;
};

// Plans the scan of ips (the subnet's addresses, which the plan takes over). onSilent is called once for each
// address that the sweep finds silent, as soon as it does.
OnLinkPlan planOnLink(const Context& ctx, std::string_view subnet, std::vector<std::string> ips,
                      const OnLinkSettings& settings, const std::function<void()>& onSilent,
                      const OnLinkSystem& system = {});

}  // namespace kolvia::network
