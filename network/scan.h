#pragma once
// The subnet scan: every address of a subnet probed at once (up to a bound), devices described by their JSON-RPC
// answers, returned in address order.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/progress.h"
#include "network/banner.h"
#include "network/device.h"
#include "network/on_link/on_link_plan.h"
#include "network/on_link/pacing_notice.h"

namespace kolvia::network {

// The most probes a scan runs at once.
inline constexpr std::size_t maxProbesInFlight = 8192;
// An SSH client session holds its key exchange's state and buffers; this many keep a scan's memory small.
inline constexpr std::size_t maxSshLoginsAtOnce = 1024;

// What a scan may vary. The defaults are the devices' real ports and limits; tests move the ports.
struct ScanOptions {
    std::uint16_t sshPort = network::sshPort;
    std::uint16_t httpPort = 80;
    // Bounds each step of the type probe (connect, first read, SSH exchange) and each JSON-RPC request.
    std::chrono::milliseconds timeLimit{3000};
    std::size_t maxInFlight = maxProbesInFlight;
    // The most SSH logins that run at once; a host that answers beyond them waits for one to end, and its login's
    // time limit starts when the login does.
    std::size_t maxSshLogins = maxSshLoginsAtOnce;
    // Addresses on this machine's own links: whether an ARP sweep may replace pacing, and how fast it asks.
    ArpSweepUse arpSweep = ArpSweepUse::WhenPermitted;
    double arpRequestsPerSecond = 20000;
    // Called once, on the scan's thread before probing starts, when the scan must pace its on-link addresses.
    std::function<void(const PacingNotice&)> onPacing;
};

// How a scan went, for benchmarks and tests.
struct ScanStats {
    std::size_t inFlightLimit = 0;   // maxInFlight, lowered to what the open-file limit allows
    std::size_t sshLoginsLimit = 0;  // maxSshLogins, lowered likewise
    std::size_t peakInFlight = 0;
    std::size_t launched = 0;
    std::size_t peakSshLogins = 0;
    std::size_t threadsStarted = 0;  // the HTTP client's, once a device is found; every other step runs on the caller's
    OnLinkMode onLinkMode = OnLinkMode::Direct;
    std::size_t onLinkAddresses = 0;  // addresses that take a neighbour entry of their own
    std::size_t neighbourBound = 0;   // entries the on-link probes could hold at once; 0 when unbounded
    std::size_t peakNeighboursHeld = 0;
    std::size_t arpAnswers = 0;
};

struct ScanOutcome {
    std::vector<Device> devices;  // sorted by address; what was found so far when the scan was cancelled
    std::optional<Error> error;   // an invalid subnet, or the context's error when it ended the scan
};

// Scans subnet (the text a user typed, e.g. "192.168.1.0/24"). progress receives done ÷ total after every
// address, from several threads at once and in no particular order; all calls have returned when this returns.
// Cancelling ctx stops launching probes and drops the connects still running; a host already connected is still
// recognised (a device is listed, its queries failing at once), so the scan returns within two time limits: the
// first read's, and the SSH login's, which must start within one time limit of the cancel.
ScanOutcome FindKolvias(const Context& ctx, std::string_view subnet, const Progress& progress,
                        const ScanOptions& options = {}, ScanStats* stats = nullptr);

// Scans several subnets as one: every subnet is checked before any address is probed (the first invalid one is
// the error), an address that two subnets share is probed once, progress covers all of them, and the devices of
// all come back in one list in address order.
ScanOutcome FindKolvias(const Context& ctx, std::span<const std::string> subnets, const Progress& progress,
                        const ScanOptions& options = {}, ScanStats* stats = nullptr);

}  // namespace kolvia::network
