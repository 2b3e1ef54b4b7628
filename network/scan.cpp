/*
 * Splits the subnets into addresses, lets the on-link plan settle which of them an ARP sweep
 * already found silent and whether the rest must be paced, then runs one ScanLoop over the
 * remaining addresses. Progress is shared: the sweep reports silent addresses first, and the loop
 * resumes its count at plan.sweptSilent over the same total.
 */
#include "network/scan.h"

#include <fmt/ranges.h>

#include "core/log.h"
#include "network/cidr.h"
#include "network/rpc.h"
#include "network/scan_loop.h"
#include "network/socket.h"
#include "network/sort.h"

namespace kolvia::network {
namespace {

// The on-link plan, with the addresses that an ARP sweep finds silent counted as done as it finds them.
OnLinkPlan planOnLinkScan(const Context& ctx, std::string_view subnet, std::vector<std::string> ips,
                          const Progress& progress, const ScanOptions& options) {
    // The total is every address, so the sweep's fractions and the loop's use one scale: 256
    // addresses with 200 silent report 200/256 before probing starts.
    const double total = static_cast<double>(ips.size());
    std::uint64_t silent = 0;
    const auto onSilent = [&] {
        ++silent;
        if (progress) progress(static_cast<double>(silent) / total);
    };
    OnLinkSettings settings;
    settings.sweep = options.arpSweep;
    settings.sweepOptions.requestsPerSecond = options.arpRequestsPerSecond;
    return planOnLink(ctx, subnet, std::move(ips), settings, onSilent);
}

}  // namespace

ScanOutcome FindKolvias(const Context& ctx, std::string_view subnet, const Progress& progress,
                        const ScanOptions& options, ScanStats* stats) {
    const std::string one(subnet);
    // A one-element span, so a single subnet goes through the same validation and duplicate
    // removal.
    return FindKolvias(ctx, std::span(&one, 1), progress, options, stats);
}

ScanOutcome FindKolvias(const Context& ctx, std::span<const std::string> subnets, const Progress& progress,
                        const ScanOptions& options, ScanStats* stats) {
    ScanOutcome outcome;
    auto ips = ipsInSubnets(subnets);
    if (!ips) {
        outcome.error = std::move(ips).error();
        return outcome;
    }

    const std::string named = fmt::format("{}", fmt::join(subnets, ", "));
    OnLinkPlan plan = planOnLinkScan(ctx, named, std::move(*ips), progress, options);
    if (plan.notice && options.onPacing) options.onPacing(*plan.notice);

    // Null when the plan needs no pacing; the loop then gives on-link addresses no neighbour
    // budget.
    NeighbourPacing* pacing = plan.pacing ? &*plan.pacing : nullptr;
    ScanLoop loop(ctx, plan.addresses, progress, options, scanLimits(options), pacing, plan.sweptSilent);
    const Status ran = loop.run();
    outcome.devices = loop.takeDevices();
    if (stats != nullptr) {
        *stats = loop.stats();
        stats->onLinkMode = plan.mode;
        stats->onLinkAddresses = plan.onLinkAddresses;
        stats->neighbourBound = pacing != nullptr ? pacing->budget.bound() : 0;
        stats->arpAnswers = plan.arpAnswers;
    }
    sortByIP(outcome.devices);
    // A failure of the loop itself wins over the context's error; the devices found are returned
    // either way.
    if (!ran) {
        outcome.error = ran.error();
    } else if (auto err = ctx.err()) {
        outcome.error = std::move(*err);
    }
    return outcome;
}

}  // namespace kolvia::network
