/*
 * Decides, before a scan starts, how its on-link IPv4 addresses are probed so that the kernel's
 * neighbour table does not overflow. planOnLink asks the OnLinkSystem for routes, and if that
 * fails it treats every IPv4 address as being on one unknown link. It then reads the table's room
 * and returns at once in Direct mode when the on-link count fits the bound. Otherwise it may
 * ARP-sweep each link through sweepLinks, drop the on-link addresses found silent, and build a
 * NeighbourPacing with one flag per kept address. The mode becomes Paced only when more on-link
 * addresses stay undecided than the bound allows, and a PacingNotice then carries an estimate of
 * the wait.
 */
#include "network/on_link/on_link_plan.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"

namespace kolvia::network {
namespace {

// When the kernel cannot say how addresses are routed, every IPv4 address is taken as on-link: pacing a scan
// that did not need it costs time, missing devices costs the scan.
RoutePlan everyIpv4OnOneLink(const std::vector<std::string>& ips) {
    // This link has no source, so sweepLinks skips it and never opens a socket for the fallback
    // plan.
    RoutePlan plan;
    plan.links.push_back(OnLink{LinkDetails{.name = "an unknown link"}, std::nullopt});
    plan.linkOf.assign(ips.size(), -1);
    for (std::size_t k = 0; k < ips.size(); ++k) {
        // IPv6 texts fail parseIpv4 and keep -1, so only IPv4 addresses count toward onLinkCount.
        if (!parseIpv4(ips[k])) continue;
        plan.linkOf[k] = 0;
        ++plan.onLinkCount;
    }
    return plan;
}

// Three seconds is the floor, and the slowest link raises it: links resolving in 1 s and 5 s give
// 5 s, while links that are all under 3 s give 3 s.
Clock::duration longestResolveTime(const RoutePlan& routes) {
    Clock::duration longest = std::chrono::seconds(3);
    for (const OnLink& link : routes.links)
        longest = std::max<Clock::duration>(longest, link.details.neighbourResolveTime);
    return longest;
}

void addReason(std::string& reasons, std::string_view reason) {
    // Joins reasons with "; ", so "a" then "b" gives "a; b".
    if (!reasons.empty()) reasons += "; ";
    reasons += reason;
}

struct SweepRun {
    std::vector<SweepState> states;  // per address of the scan
    // Answers summed over every link that was swept.
    std::size_t answers = 0;
    std::string whyNot;  // failures of sweeps that were tried
};

// Sweeps each link that the on-link addresses are on, one after the other.
SweepRun sweepLinks(const Context& ctx, const RoutePlan& routes, const std::vector<std::string>& ips,
                    const SweepOptions& options, const std::function<void()>& onSilent, const OnLinkSystem& system) {
    SweepRun run;
    // Starting at Unknown means off-link addresses and addresses on skipped links are never taken
    // as silent.
    run.states.assign(ips.size(), SweepState::Unknown);
    // On cancellation the remaining links are not swept, and their addresses stay Unknown.
    for (std::size_t l = 0; l < routes.links.size() && !ctx.done(); ++l) {
        const OnLink& link = routes.links[l];
        if (link.details.index == 0) continue;  // the routes are unknown; the log says why
        // The link's own address is needed as the sender of the ARP requests.
        if (!link.details.ethernet || !link.source) {
            addReason(run.whyNot, fmt::format("{} does not resolve addresses with Ethernet ARP", link.details.name));
            continue;
        }
        // indices maps sweep target t back to its position k in ips. linkOf is non-negative only
        // for texts that parsed as IPv4, so the dereference below holds.
        std::vector<std::size_t> indices;
        std::vector<Ipv4> targets;
        for (std::size_t k = 0; k < ips.size(); ++k) {
            if (routes.linkOf[k] != static_cast<int>(l)) continue;
            indices.push_back(k);
            targets.push_back(*parseIpv4(ips[k]));
        }
        auto socket = system.openSocket(link.details);
        if (!socket) {
            // A refused permission adds no reason, which leaves sweepFailure empty in that case.
            if (socket.error().kind != ArpSocketFailure::NotPermitted) {
                addReason(run.whyNot, socket.error().error.message());
            }
            continue;
        }
        const SweepOutcome outcome =
            sweepArp(ctx, **socket, SweepSender{link.details.mac, *link.source}, targets, options, [&](std::size_t) {
                if (onSilent) onSilent();
            });
        for (std::size_t t = 0; t < targets.size(); ++t) run.states[indices[t]] = outcome.states[t];
        run.answers += outcome.answered;
        // An error that comes after cancellation is not reported.
        if (outcome.error && !ctx.done()) {
            addReason(run.whyNot, fmt::format("ARP sweep on {}: {}", link.details.name, outcome.error->message()));
        }
    }
    return run;
}

// Lists each link once, in the order of its first address that the sweep left Unknown. For
// example, if every address on link 0 was decided and link 1 has undecided addresses, only link
// 1's name is listed.
std::string linkNames(const RoutePlan& routes, const std::vector<int>& linkOf, const std::vector<SweepState>& states) {
    std::vector<bool> named(routes.links.size(), false);
    std::string names;
    for (std::size_t k = 0; k < linkOf.size(); ++k) {
        if (linkOf[k] < 0 || states[k] != SweepState::Unknown || named[linkOf[k]]) continue;
        named[linkOf[k]] = true;
        if (!names.empty()) names += ", ";
        names += routes.links[linkOf[k]].details.name;
    }
    return names;
}

}  // namespace

OnLinkPlan planOnLink(const Context& ctx, std::string_view subnet, std::vector<std::string> ips,
                      const OnLinkSettings& settings, const std::function<void()>& onSilent,
                      const OnLinkSystem& system) {
    OnLinkPlan plan;
    // A failed route lookup is replaced by the fallback plan, so the rest of the function always
    // has a RoutePlan.
    auto routes = system.routes(ips);
    if (!routes) {
        logf("scan {}: cannot tell which addresses are on this machine's links, so all are paced: {}", subnet,
             routes.error());
        routes = everyIpv4OnOneLink(ips);
    }
    plan.onLinkAddresses = routes->onLinkCount;
    // The room is read only when some address is on-link. With none, the check below returns
    // anyway, because 0 never exceeds the bound.
    const NeighbourRoom room = routes->onLinkCount > 0 ? system.room() : NeighbourRoom{};
    const std::size_t bound = onLinkBound(room);
    // However they answer, this few never hold more entries than the bound.
    if (routes->onLinkCount <= bound) {
        plan.addresses = std::move(ips);
        return plan;
    }

    SweepRun sweep;
    // With Never, every state stays Unknown, so every on-link address counts as undecided.
    if (settings.sweep == ArpSweepUse::WhenPermitted) {
        sweep = sweepLinks(ctx, *routes, ips, settings.sweepOptions, onSilent, system);
    } else {
        sweep.states.assign(ips.size(), SweepState::Unknown);
    }
    plan.arpAnswers = sweep.answers;

    // The budget pairs the bound with the slowest link's resolve time.
    NeighbourPacing pacing{{}, NeighbourBudget(bound, longestResolveTime(*routes))};
    std::size_t undecided = 0;
    const std::string names = linkNames(*routes, routes->linkOf, sweep.states);
    // Off-link and answered addresses are kept, and silent on-link ones are dropped. pacing.onLink
    // grows in step with plan.addresses, one flag per kept address.
    for (std::size_t k = 0; k < ips.size(); ++k) {
        const bool onLink = routes->linkOf[k] >= 0;
        if (onLink && sweep.states[k] == SweepState::Silent) {
            ++plan.sweptSilent;
            continue;
        }
        if (onLink && sweep.states[k] == SweepState::Unknown) ++undecided;
        plan.addresses.push_back(std::move(ips[k]));
        pacing.onLink.push_back(onLink);
    }
    plan.pacing = std::move(pacing);
    // Swept also covers a sweep that left few enough addresses undecided to fit the bound. For
    // example, with sweeps set to Never and onLinkCount above the bound, every on-link address is
    // undecided, so the mode is Paced.
    plan.mode = undecided > bound ? OnLinkMode::Paced : OnLinkMode::Swept;
    if (plan.mode == OnLinkMode::Paced && !ctx.done()) {
        // Example: 1000 undecided addresses, a bound of 256 and a 3 s resolve time give 3.906
        // waves × 3 s = 11.72 s, which is rounded up to 12 s.
        const double waves = static_cast<double>(undecided) / static_cast<double>(bound);
        const double seconds = waves * std::chrono::duration<double>(plan.pacing->budget.resolveTime()).count();
        plan.notice = PacingNotice{
            .subnet = std::string(subnet),
            .links = names,
            .onLinkAddresses = undecided,
            .bound = bound,
            .neighbourLimit = room.limit,
            .estimate = std::chrono::seconds(static_cast<std::int64_t>(std::ceil(seconds))),
            .sweepFailure = sweep.whyNot,
        };
    }
    return plan;
}

}  // namespace kolvia::network
