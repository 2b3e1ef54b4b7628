// Scans of a silent on-link /16 and /18 (20 simulated devices spread over the /16, nothing else answering) in a
// two-namespace lab of its own, with the ARP sweep and paced, each beside its floor:
//   pacing floor: on-link addresses ÷ bound × the kernel's resolve time (3 s)
//   sweep floor:  on-link addresses ÷ ARP requests per second + the 1 s reply window
// Run as root (it makes and removes its namespaces); takes about six minutes, the paced /16 most of it.
//
//   network_onlink_bench [--no-paced-16]
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/limits.h"
#include "network/on_link/kernel_tables.h"
#include "network/scan.h"
#include "tests/support/link_lab.h"

namespace {

using namespace std::chrono_literals;
using kolvia::network::ArpSweepUse;

// Spread over 10.88.0.0/16; the first five lie in 10.88.0.0/18.
const std::vector<std::string> devices = {
    "10.88.0.5",    "10.88.13.38",  "10.88.31.200",  "10.88.52.149", "10.88.63.254", "10.88.64.0",    "10.88.77.1",
    "10.88.90.90",  "10.88.103.17", "10.88.116.244", "10.88.128.0",  "10.88.141.33", "10.88.154.154", "10.88.167.9",
    "10.88.180.77", "10.88.193.5",  "10.88.206.206", "10.88.219.61", "10.88.232.1",  "10.88.255.254",
};

struct Run {
    std::string subnet;
    ArpSweepUse sweep;
    std::size_t expected;
};

std::uint64_t overflows() {
    const auto figures = kolvia::network::neighbourTableFigures();
    return figures && figures->overflows ? *figures->overflows : 0;
}

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    const bool pacedSixteen = !(argc > 1 && std::string(argv[1]) == "--no-paced-16");
    // A row per scan as it ends, also into a file: the whole run takes minutes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (const std::string why = kolvia::test::LinkLab::unavailableReason(); !why.empty()) {
        fmt::print(stderr, "network_onlink_bench: {}\n", why);
        return 1;
    }
    auto lab = kolvia::test::LinkLab::create();
    if (!lab) {
        fmt::print(stderr, "lab: {}\n", lab.error());
        return 1;
    }
    std::vector<std::string> arguments;
    for (const std::string& ip : devices) {
        if (auto added = (*lab)->addLinkAddress(ip); !added) {
            fmt::print(stderr, "lab: {}\n", added.error());
            return 1;
        }
        arguments.push_back("ip=" + ip + ",type=" + (arguments.size() % 2 == 0 ? "Halvo" : "Lumox"));
    }
    if (auto started = (*lab)->startDevices(KOLVIA_DEVSIM, arguments); !started) {
        fmt::print(stderr, "lab: {}\n", started.error());
        return 1;
    }
    // From here on this thread, and every thread the scans start, is on the scanning side.
    if (auto entered = (*lab)->enterScanSide(); !entered) {
        fmt::print(stderr, "lab: {}\n", entered.error());
        return 1;
    }
    kolvia::raiseOpenFileLimit();

    std::vector<Run> runs = {
        {"10.88.0.0/16", ArpSweepUse::WhenPermitted, 20},
        {"10.88.0.0/18", ArpSweepUse::WhenPermitted, 5},
        {"10.88.0.0/18", ArpSweepUse::Never, 5},
    };
    if (pacedSixteen) runs.push_back({"10.88.0.0/16", ArpSweepUse::Never, 20});

    double load[3] = {};
    if (getloadavg(load, 3) > 0) fmt::print("load average {:.2f} {:.2f} {:.2f}\n", load[0], load[1], load[2]);
    fmt::print("{:<14} {:<6} {:>9} {:>9} {:>6} {:>8} {:>6} {:>9} {:>10}\n", "subnet", "mode", "time", "floor", "ratio",
               "devices", "bound", "peak held", "overflows");
    int failures = 0;
    for (const Run& run : runs) {
        kolvia::network::ScanOptions options;
        options.arpSweep = run.sweep;
        kolvia::network::ScanStats stats;
        const std::uint64_t overflowsBefore = overflows();
        const auto start = std::chrono::steady_clock::now();
        const auto outcome =
            kolvia::network::FindKolvias(kolvia::Context::background(), run.subnet, nullptr, options, &stats);
        const double took = seconds(std::chrono::steady_clock::now() - start);
        const std::uint64_t overflowed = overflows() - overflowsBefore;

        const bool swept = stats.onLinkMode == kolvia::network::OnLinkMode::Swept;
        const double floor = swept ? static_cast<double>(stats.onLinkAddresses) / options.arpRequestsPerSecond + 1.0
                                   : static_cast<double>(stats.onLinkAddresses) /
                                         static_cast<double>(std::max<std::size_t>(stats.neighbourBound, 1)) * 3.0;
        const char* mode = swept                                                    ? "sweep"
                           : stats.onLinkMode == kolvia::network::OnLinkMode::Paced ? "paced"
                                                                                    : "direct";
        fmt::print("{:<14} {:<6} {:>7.2f} s {:>7.2f} s {:>5.2f}x {:>4} of {:<2} {:>6} {:>9} {:>10}\n", run.subnet, mode,
                   took, floor, took / floor, outcome.devices.size(), run.expected, stats.neighbourBound,
                   stats.peakNeighboursHeld, overflowed);
        if (outcome.error) fmt::print("  error: {}\n", outcome.error->message());
        if (outcome.devices.size() != run.expected || outcome.error || overflowed != 0) ++failures;
    }
    return failures == 0 ? 0 : 1;
}
