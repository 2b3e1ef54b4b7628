#include "network/scan.h"

#include "core/log.h"
#include "network/cidr.h"
#include "network/rpc.h"
#include "network/scan_loop.h"
#include "network/socket.h"
#include "network/sort.h"

namespace kolvia::network {

ScanOutcome FindKolvias(const Context& ctx, std::string_view subnet, const Progress& progress,
                        const ScanOptions& options, ScanStats* stats) {
    const std::string one(subnet);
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

    ScanLoop loop(ctx, *ips, progress, options, scanLimits(options));
    const Status ran = loop.run();
    outcome.devices = loop.takeDevices();
    if (stats != nullptr) *stats = loop.stats();
    sortByIP(outcome.devices);
    if (!ran) {
        outcome.error = ran.error();
    } else if (auto err = ctx.err()) {
        outcome.error = std::move(*err);
    }
    return outcome;
}

}  // namespace kolvia::network
