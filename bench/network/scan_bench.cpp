// The scan against what real networks hold, side by side in one run: a /24 of SSH hosts that answer a wrong
// password only after 2 s (as OpenSSH with PAM does) against one such host, a /24 of devices that answer
// JSON-RPC in 500 ms against one such device, the time from cancel to return in both, a /16 holding 1,000
// devices that answer JSON-RPC in 1 s against one such device, and the /16 figures of the first stage (all
// refused, against a bare epoll connect loop; all silent, against its 3 s wave floor).
// Each scan runs in a child process of its own, which reports its peak memory and threads.
//
//   network_scan_bench [--quick] [--repeat N]
//
// Needs root: it moves into a network namespace of its own (ports 22 and 80 on every 127.x address, a silent
// route for the /16 of unanswered addresses) and starts its labs there with kolvia-devsim. --quick leaves out
// the silent /16, which takes about 24 s.
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/network/connect_sweep.h"
#include "bench/network/lab_process.h"
#include "bench/network/measure.h"
#include "bench/network/own_network.h"
#include "core/limits.h"
#include "core/log.h"
#include "network/cidr.h"
#include "network/scan.h"

namespace {

using namespace std::chrono_literals;
using kolvia::bench::Figures;

constexpr int passwordDelayMs = 2000;
constexpr int rpcDelayMs = 500;
constexpr int slowFleetDevices = 1000;
constexpr int slowFleetDelayMs = 1000;
constexpr auto sshCancelAfter = 1500ms;
constexpr auto rpcCancelAfter = 800ms;

// One scan, cancelled after cancelAfter when given.
Figures scan(const std::string& subnet, std::optional<std::chrono::milliseconds> cancelAfter = std::nullopt) {
    Figures figures;
    auto [ctx, cancel] = kolvia::withCancel(kolvia::Context::background());
    std::atomic<std::uint64_t> addresses{0};
    std::optional<kolvia::Clock::time_point> cancelledAt;
    std::jthread canceller;
    if (cancelAfter) {
        canceller = std::jthread([&, cancel = cancel](std::stop_token stop) {
            const auto when = kolvia::Clock::now() + *cancelAfter;
            while (kolvia::Clock::now() < when) {
                if (stop.stop_requested()) return;
                std::this_thread::sleep_for(1ms);
            }
            cancelledAt = kolvia::Clock::now();
            cancel();
        });
    }
    kolvia::network::ScanStats stats;
    const auto start = kolvia::Clock::now();
    const auto outcome = kolvia::network::FindKolvias(
        ctx, subnet, [&](double) { ++addresses; }, kolvia::network::ScanOptions{}, &stats);
    const auto end = kolvia::Clock::now();
    canceller = {};  // joined: cancelledAt is settled
    figures.seconds = std::chrono::duration<double>(end - start).count();
    if (cancelledAt) figures.cancelToReturn = std::chrono::duration<double>(end - *cancelledAt).count();
    figures.addresses = addresses.load();
    figures.devices = outcome.devices.size();
    figures.peakInFlight = stats.peakInFlight;
    figures.peakSshLogins = stats.peakSshLogins;
    if (outcome.error && !kolvia::is(*outcome.error, kolvia::ErrorCode::Cancelled)) {
        fmt::format_to_n(figures.error, sizeof figures.error - 1, "{}", outcome.error->message());
    }
    return figures;
}

Figures bareSweep(const std::string& subnet) {
    Figures figures;
    auto ips = kolvia::network::ipsInSubnet(subnet);
    const auto start = kolvia::Clock::now();
    auto accepted = kolvia::bench::connectSweep(*ips, kolvia::network::sshPort, kolvia::network::maxProbesInFlight,
                                                std::chrono::milliseconds(3000));
    figures.seconds = std::chrono::duration<double>(kolvia::Clock::now() - start).count();
    figures.addresses = ips->size();
    if (!accepted) fmt::format_to_n(figures.error, sizeof figures.error - 1, "{}", accepted.error().message());
    return figures;
}

struct Row {
    std::string what;
    Figures figures;
    std::string note;
};

void printRow(const Row& row) {
    const Figures& f = row.figures;
    const std::string cancel = f.cancelToReturn >= 0 ? fmt::format("{:.2f} s", f.cancelToReturn) : "";
    fmt::print("{:<44} {:>8.2f} s {:>9} {:>9} {:>8} {:>7.1f} MiB {:>4} → {:<4} {:>6} {:>5}  {}\n", row.what, f.seconds,
               cancel, f.addresses, f.devices, static_cast<double>(f.peakRssKiB) / 1024.0, f.threadsBefore,
               f.threadsPeak, f.peakInFlight, f.peakSshLogins, row.note);
    if (f.error[0] != '\0') fmt::print("    error: {}\n", f.error);
}

std::string ratio(double a, double b) {
    return b > 0 ? fmt::format("{:.2f}×", a / b) : "";
}

std::string writeConfig(const std::string& path, const std::vector<std::string>& ips) {
    nlohmann::json devices = nlohmann::json::array();
    for (std::size_t i = 0; i < ips.size(); ++i) {
        devices.push_back({{"ip", ips[i]}, {"type", i % 2 == 1 ? "Halvo" : "Lumox"}});
    }
    std::ofstream(path) << nlohmann::json{{"devices", devices}}.dump();
    return path;
}

// A lab config: devices of both types with every method, so that each needs the same three queries; 127.0.4.1
// is the single device measured on its own.
std::string writeDeviceConfig(const std::string& dir) {
    std::vector<std::string> ips;
    for (int host = 1; host <= 200; ++host) ips.push_back(fmt::format("127.0.3.{}", host));
    ips.push_back("127.0.4.1");
    return writeConfig(dir + "/devices.json", ips);
}

// The same kind of devices, 1,000 of them spread over 127.2.0.0/16 (four per 256 addresses), and 127.3.0.1 alone.
std::string writeFleetConfig(const std::string& dir) {
    std::vector<std::string> ips;
    for (int i = 0; i < slowFleetDevices; ++i) ips.push_back(fmt::format("127.2.{}.{}", i / 4, 1 + (i % 4) * 64));
    ips.push_back("127.3.0.1");
    return writeConfig(dir + "/fleet.json", ips);
}

int run(bool quick, int repeat) {
    if (auto entered = kolvia::bench::enterOwnNetwork(); !entered) {
        fmt::print(stderr, "network_scan_bench: {} (run it as root)\n", entered.error().message());
        return 1;
    }
    if (!quick) {
        if (auto routed = kolvia::bench::routeSilently("10.99.0.0/16"); !routed) {
            fmt::print(stderr, "network_scan_bench: {}\n", routed.error().message());
            return 1;
        }
    }
    kolvia::raiseOpenFileLimit();
    // The devices' queries log nothing when all goes well; anything they do log is noise in the table.
    kolvia::setLogOutputForTesting([](std::string_view) {});

    char dirTemplate[] = "/tmp/kolvia-scan-bench-XXXXXX";
    const std::string dir = ::mkdtemp(dirTemplate);

    auto sshLab = kolvia::bench::LabProcess::start({"--hosts", "254", "--subnet", "127.0.1.0/24", "--password-delay",
                                                    std::to_string(passwordDelayMs), "--device",
                                                    "ip=127.0.2.1,type=Host", "--store", dir});
    if (!sshLab) {
        fmt::print(stderr, "network_scan_bench: SSH lab: {}\n", sshLab.error().message());
        return 1;
    }
    auto deviceLab = kolvia::bench::LabProcess::start(
        {"--config", writeDeviceConfig(dir), "--rpc-delay", std::to_string(rpcDelayMs), "--store", dir});
    if (!deviceLab) {
        fmt::print(stderr, "network_scan_bench: device lab: {}\n", deviceLab.error().message());
        return 1;
    }

    auto fleetLab = kolvia::bench::LabProcess::start(
        {"--config", writeFleetConfig(dir), "--rpc-delay", std::to_string(slowFleetDelayMs), "--store", dir});
    if (!fleetLab) {
        fmt::print(stderr, "network_scan_bench: fleet lab: {}\n", fleetLab.error().message());
        return 1;
    }

    double load[3] = {};
    ::getloadavg(load, 3);
    fmt::print("load average {:.2f} {:.2f} {:.2f} on {} cores; release figures need the release preset\n", load[0],
               load[1], load[2], std::thread::hardware_concurrency());
    fmt::print(
        "labs (kolvia-devsim, own processes): 255 SSH hosts with {} ms password delay started in {:.2f} s "
        "({} threads); 201 devices with {} ms answers in {:.2f} s ({} threads);\n",
        passwordDelayMs, sshLab->startTime().count(), sshLab->threads(), rpcDelayMs, deviceLab->startTime().count(),
        deviceLab->threads());
    fmt::print("     {} devices with {} ms answers in {:.2f} s ({} threads)\n\n", slowFleetDevices + 1,
               slowFleetDelayMs, fleetLab->startTime().count(), fleetLab->threads());
    fmt::print("{:<44} {:>10} {:>9} {:>9} {:>8} {:>11} {:>11} {:>6} {:>5}\n", "scan", "time", "cancel→", "addresses",
               "devices", "peak RSS", "threads", "probes", "ssh");

    auto measured = [](const std::function<Figures()>& work) {
        auto figures = kolvia::bench::inChild(work);
        if (!figures) {
            Figures failed;
            fmt::format_to_n(failed.error, sizeof failed.error - 1, "{}", figures.error().message());
            return failed;
        }
        return *figures;
    };

    for (int round = 0; round < repeat; ++round) {
        const Figures oneHost = measured([] { return scan("127.0.2.1/32"); });
        const Figures hosts = measured([] { return scan("127.0.1.0/24"); });
        const Figures hostsCancelled = measured([] { return scan("127.0.1.0/24", sshCancelAfter); });
        const Figures oneDevice = measured([] { return scan("127.0.4.1/32"); });
        const Figures devices = measured([] { return scan("127.0.3.0/24"); });
        const Figures devicesCancelled = measured([] { return scan("127.0.3.0/24", rpcCancelAfter); });
        const Figures mixed = measured([] { return scan("127.0.0.0/16"); });
        const Figures oneFleetDevice = measured([] { return scan("127.3.0.1/32"); });
        const Figures fleet = measured([] { return scan("127.2.0.0/16"); });
        const Figures bareRefused = measured([] { return bareSweep("127.1.0.0/16"); });
        const Figures refused = measured([] { return scan("127.1.0.0/16"); });

        printRow({"one SSH host, wrong password answered in 2 s", oneHost, ""});
        printRow({"/24: 254 such hosts", hosts, ratio(hosts.seconds, oneHost.seconds) + " one host"});
        printRow({fmt::format("  the same, cancelled {} ms in", sshCancelAfter.count()), hostsCancelled, ""});
        printRow({"one device, JSON-RPC answered in 500 ms", oneDevice, ""});
        printRow({"/24: 200 such devices", devices, ratio(devices.seconds, oneDevice.seconds) + " one device"});
        printRow({fmt::format("  the same, cancelled {} ms in", rpcCancelAfter.count()), devicesCancelled, ""});
        printRow({"/16 holding both labs", mixed, ""});
        printRow({"one device, JSON-RPC answered in 1 s", oneFleetDevice, ""});
        printRow({"/16 holding 1,000 such devices", fleet,
                  ratio(fleet.seconds, oneFleetDevice.seconds) +
                      fmt::format(" one device; 32 at a time would need {:.0f} s",
                                  slowFleetDevices * oneFleetDevice.seconds / 32)});
        printRow({"/16 all refused: bare epoll connect loop", bareRefused, ""});
        printRow({"/16 all refused: scan", refused, ratio(refused.seconds, bareRefused.seconds) + " bare loop"});
        if (!quick) {
            const Figures silent = measured([] { return scan("10.99.0.0/16"); });
            printRow({"/16 all silent: scan", silent, "floor 24 s (65,536 ÷ 8192 × 3 s)"});
        }
        fmt::print("\n");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    int repeat = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            quick = true;
        } else if (arg == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else {
            fmt::print(stderr, "usage: network_scan_bench [--quick] [--repeat N]\n");
            return 2;
        }
    }
    return run(quick, repeat);
}
