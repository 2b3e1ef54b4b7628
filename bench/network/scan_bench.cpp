// Scans a loopback subnet (127.0.0.0/16 unless told otherwise) holding a few simulated devices and prints the
// time, the peak resident memory and the most threads seen while it ran.
//
//   network_scan_bench [SUBNET] [DEVICES] [SSH_PORT] [HTTP_PORT]
//
// Every address that holds no device refuses the connection at once, as an empty loopback address does.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/limits.h"
#include "devsim/lab.h"
#include "network/scan.h"

namespace {

using namespace std::chrono_literals;

int threadCount() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return 0;
}

long peakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string subnet = argc > 1 ? argv[1] : "127.0.0.0/16";
    const int deviceCount = argc > 2 ? std::stoi(argv[2]) : 4;
    kolvia::network::ScanOptions options;
    options.sshPort = static_cast<std::uint16_t>(argc > 3 ? std::stoi(argv[3]) : 20622);
    options.httpPort = static_cast<std::uint16_t>(argc > 4 ? std::stoi(argv[4]) : 20680);

    kolvia::raiseOpenFileLimit();

    std::unique_ptr<kolvia::devsim::Lab> lab;
    if (deviceCount > 0) {
        kolvia::devsim::DeviceConfig defaults;
        defaults.ssh_port = options.sshPort;
        defaults.http_port = options.httpPort;
        auto devices = kolvia::devsim::make_lab(deviceCount, "127.0.0.0/24", defaults);
        if (!devices) {
            fmt::print(stderr, "lab: {}\n", devices.error());
            return 1;
        }
        auto started = kolvia::devsim::Lab::start(kolvia::devsim::LabConfig{*devices, {}});
        if (!started) {
            fmt::print(stderr, "lab: {}\n", started.error());
            return 1;
        }
        lab = std::move(*started);
    }

    const long rssBefore = peakRssKiB();
    const int threadsBefore = threadCount();
    std::atomic<bool> running{true};
    std::atomic<int> mostThreads{threadsBefore};
    std::thread sampler([&] {
        while (running) {
            mostThreads = std::max(mostThreads.load(), threadCount());
            std::this_thread::sleep_for(5ms);
        }
    });

    std::atomic<std::uint64_t> progressCalls{0};
    kolvia::network::ScanStats stats;
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = kolvia::network::FindKolvias(
        kolvia::Context::background(), subnet, [&](double) { ++progressCalls; }, options, &stats);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    running = false;
    sampler.join();

    if (outcome.error) fmt::print("error: {}\n", outcome.error->message());
    fmt::print("subnet            {}\n", subnet);
    fmt::print("addresses         {}\n", progressCalls.load());
    fmt::print("devices found     {} of {}\n", outcome.devices.size(), deviceCount);
    fmt::print("time              {:.3f} s\n", seconds);
    fmt::print("peak RSS          {} KiB before the scan, {} KiB after\n", rssBefore, peakRssKiB());
    fmt::print("threads           {} before, at most {} during the scan ({} scan workers started; the lab "
               "runs its own)\n",
               threadsBefore, mostThreads.load(), stats.threadsStarted);
    fmt::print("probes in flight  at most {} (limit {})\n", stats.peakInFlight, stats.inFlightLimit);
    return outcome.error ? 1 : 0;
}
