#include "network/scan.h"

#include "core/log.h"
#include "network/cidr.h"
#include "network/rpc.h"
#include "network/scan_loop.h"
#include "network/socket.h"
#include "network/sort.h"

namespace kolvia::network {
namespace {

// A failed query of a found device is logged here because nobody else learns of it; the field stays empty.
std::string valueOrLog(std::string_view ip, Result<std::string> outcome) {
    if (outcome) return std::move(*outcome);
    logf("{}: {}", ip, outcome.error());
    return {};
}

}  // namespace

Device describeDevice(const Context& ctx, const http::Client& client, std::string_view ip, std::string_view type,
                      std::uint16_t httpPort) {
    const std::string host = httpHost(ip, httpPort);
    Device device;
    device.IP = std::string(ip);
    device.Type = std::string(type);
    // Each query runs even when the one before it failed.
    device.MAC = valueOrLog(ip, getMAC(ctx, client, host));
    device.Version = valueOrLog(ip, getVersion(ctx, client, host, type));
    if (type == typeLumox) device.Hostname = valueOrLog(ip, getHostname(ctx, client, host));
    if (type == typeHalvo) device.OSImage = valueOrLog(ip, getOSImage(ctx, client, host));
    return device;
}

std::optional<Device> probe(const Context& ctx, const http::Client& client, std::string_view ip,
                            const ScanOptions& options) {
    auto type = detectType(ctx, joinHostPort(ip, options.sshPort), options.timeLimit);
    if (!type || type->empty()) return std::nullopt;
    return describeDevice(ctx, client, ip, *type, options.httpPort);
}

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

    const http::Client client(http::ClientOptions{.timeout = options.timeLimit});
    ScanLoop loop(ctx, client, *ips, progress, options, scanLimits(options));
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
