// kolvia-devsim: serves simulated Lumox and Halvo devices on loopback addresses until SIGINT or SIGTERM.

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "devsim/config.h"
#include "devsim/lab.h"

namespace {

using namespace kolvia::devsim;

// Printed by -h/--help. It describes the flags that parse_args branches on, so a new flag needs a
// line here and a branch there.
constexpr std::string_view kUsage = R"(Usage: kolvia-devsim [options]

Serves simulated Kolvia devices: on the SSH port a Halvo greets with "KolviaDriver" and a Lumox is an SSH
server whose banner holds "Kolvia Lumox"; on the HTTP port both answer JSON-RPC at /api and take uploads.
When every device listens, prints one line per device and then "ready: N devices"; stops on SIGINT/SIGTERM.

Devices (any mix; at least one device in total):
  --lab N                 N varied devices of both types on consecutive addresses of --subnet
  --hosts N               N plain SSH hosts (no banner, no HTTP port) on --subnet, after the --lab devices
  --subnet CIDR           subnet for --lab and --hosts (default 127.0.0.0/24; first on its first host address)
  --config FILE           devices from a JSON file (see README.md)
  --device PAIRS          one device, PAIRS as key=value pairs separated by commas, e.g.
                          ip=127.0.0.5,type=Halvo,version=2.4.1,unknownMethods=getSettingsNoData,
                          httpFault=slow,httpDelayMs=5000,httpOnly=getImageInfo
Options:
  --ssh-port P            port of the type probe (default 22; 0 = any free port)
  --http-port P           HTTP port (default 80; 0 = any free port)
  --password-delay MS     every SSH server answers a refused password after MS milliseconds (PAM: ~2000)
  --rpc-delay MS          every device answers JSON-RPC after MS milliseconds
  --store DIR             uploads go to DIR/<ip> (default: a folder under the temporary directory)
  --after-update MODE     what devices do after a finished update: apply (default: the new version at once),
                          restart (unreachable for --restart-ms, then the new version), restartOld (back with
                          the old version) or vanish (never back)
  --restart-ms MS         how long a restart keeps a device unreachable (default 3000)
  -v, --verbose           log every request on standard error
  -h, --help              this text
)";

// The command line as read, before any device exists. `defaults` gathers the per-device flags
// (ports, delays, after-update mode, restart time), and build_lab passes it to every device
// source.
struct Options {
    int lab_count = 0;
    int host_count = 0;
    std::string subnet = "127.0.0.0/24";
    std::vector<std::string> configs;
    std::vector<std::string> devicePairs;
    DeviceConfig defaults;
    std::string store;
    bool verbose = false;
};

// Exits with status 2 on any command-line or configuration error, so it never returns. main
// returns 1 only when the devices fail to start.
[[noreturn]] void fail(const std::string& message) {
    fmt::print(stderr, "kolvia-devsim: {}\n", message);
    std::exit(2);
}

// Accepts decimal 0 to 65535. strtol stops at the first non-digit, so "80x" leaves `end` on 'x'
// and fails. An empty string is tested on its own because strtol would read it as 0.
int parse_port(std::string_view flag, const std::string& value) {
    char* end = nullptr;
    long port = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || port < 0 || port > 65535)
        fail(fmt::format("{} needs a port number, not \"{}\"", flag, value));
    return static_cast<int>(port);
}

// Same checks as parse_port, with a ceiling of 100000000 that keeps the value inside an int. Used
// for counts and millisecond delays, where 0 is allowed.
int parse_count(std::string_view flag, const std::string& value) {
    char* end = nullptr;
    const long n = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || n < 0 || n > 100'000'000) {
        fail(fmt::format("{} needs a whole number, not \"{}\"", flag, value));
    }
    return static_cast<int>(n);
}

// Walks argv once, from the first argument. A repeated scalar flag overwrites the earlier one,
// while --config and --device collect their values in order.
Options parse_args(int argc, char** argv) {
    Options opts;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Takes the next argument as this flag's value by advancing the loop index, so "--lab 3"
        // uses up both entries. A flag given last has nothing to take and fails.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail(fmt::format("{} needs a value", arg));
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            fmt::print("{}", kUsage);
            std::exit(0);
        } else if (arg == "--lab") {
            const std::string n = value();
            char* end = nullptr;
            // Parsed here rather than with parse_count because --lab must be at least 1, while
            // --hosts accepts 0.
            opts.lab_count = static_cast<int>(std::strtol(n.c_str(), &end, 10));
            if (n.empty() || *end != '\0' || opts.lab_count < 1)
                fail(fmt::format("--lab needs a count of devices, not \"{}\"", n));
        } else if (arg == "--hosts") {
            opts.host_count = parse_count(arg, value());
        } else if (arg == "--password-delay") {
            opts.defaults.password_delay = std::chrono::milliseconds(parse_count(arg, value()));
        } else if (arg == "--rpc-delay") {
            opts.defaults.rpc_delay = std::chrono::milliseconds(parse_count(arg, value()));
        } else if (arg == "--subnet") {
            opts.subnet = value();
        } else if (arg == "--config") {
            opts.configs.push_back(value());
        } else if (arg == "--device") {
            opts.devicePairs.push_back(value());
        } else if (arg == "--ssh-port") {
            opts.defaults.ssh_port = static_cast<std::uint16_t>(parse_port(arg, value()));
        } else if (arg == "--http-port") {
            opts.defaults.http_port = static_cast<std::uint16_t>(parse_port(arg, value()));
        } else if (arg == "--store") {
            opts.store = value();
        } else if (arg == "--after-update") {
            // parse_after_update returns the message for an unknown mode, and fail prints it
            // unchanged.
            auto after = parse_after_update(value());
            if (!after) fail(after.error());
            opts.defaults.after_update = *after;
        } else if (arg == "--restart-ms") {
            const std::string ms = value();
            char* end = nullptr;
            // Only a negative or non-numeric value is refused, so "0" means a restart with no
            // unreachable period.
            const long long n = std::strtoll(ms.c_str(), &end, 10);
            if (ms.empty() || *end != '\0' || n < 0)
                fail(fmt::format("--restart-ms needs milliseconds, not \"{}\"", ms));
            opts.defaults.restart_down = std::chrono::milliseconds(n);
        } else if (arg == "-v" || arg == "--verbose") {
            opts.verbose = true;
        } else {
            fail(fmt::format("unknown argument \"{}\" (try --help)", arg));
        }
    }
    return opts;
}

// Devices are appended in a fixed order: config files, then --lab devices, then --hosts, then each
// --device. The store root comes from the last config file that names one, is replaced by --store,
// and otherwise falls back to the temporary directory.
LabConfig build_lab(const Options& opts) {
    LabConfig lab;
    // Flags come last so that they win over a file's top-level settings.
    for (const auto& path : opts.configs) {
        auto loaded = load_config_file(path, opts.defaults);
        if (!loaded) fail(loaded.error());
        for (auto& d : loaded->devices) lab.devices.push_back(std::move(d));
        if (!loaded->store_root.empty()) lab.store_root = loaded->store_root;
    }
    if (opts.lab_count > 0) {
        auto made = make_lab(opts.lab_count, opts.subnet, opts.defaults);
        if (!made) fail(made.error());
        for (auto& d : *made) lab.devices.push_back(std::move(d));
    }
    if (opts.host_count > 0) {
        // Gets lab_count so that the plain hosts take addresses after those of the --lab devices.
        auto made = make_hosts(opts.host_count, opts.subnet, opts.lab_count, opts.defaults);
        if (!made) fail(made.error());
        for (auto& d : *made) lab.devices.push_back(std::move(d));
    }
    for (const auto& pairs : opts.devicePairs) {
        auto device = device_from_pairs(pairs, opts.defaults);
        if (!device) fail(fmt::format("--device {}: {}", pairs, device.error()));
        lab.devices.push_back(std::move(*device));
    }
    if (!opts.store.empty()) lab.store_root = opts.store;
    if (lab.store_root.empty()) lab.store_root = std::filesystem::temp_directory_path() / "kolvia-devsim";
    // Checked after every source has run, so config files that hold no devices, with no other
    // flag, still end with status 2.
    if (lab.devices.empty()) fail("no devices: give --lab, --hosts, --config or --device (try --help)");
    return lab;
}

}  // namespace

// Order matters: argument errors exit before any thread exists; the signal mask is set before
// Lab::start creates threads; the ready line is printed only after every device listens.
int main(int argc, char** argv) {
    const Options opts = parse_args(argc, argv);
    const LabConfig config = build_lab(opts);

    // Blocked before any thread starts, so every thread inherits the mask and only sigwait below sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A write to a socket the peer has closed then returns an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    // log_mu keeps lines from concurrent device threads from interleaving on stderr. It is
    // declared before `lab`, so it outlives the lab destroyed when main returns. Without --verbose
    // the logger stays empty.
    std::mutex log_mu;
    Logger logger;
    if (opts.verbose) {
        logger = [&log_mu](const std::string& line) {
            std::lock_guard lock(log_mu);
            fmt::print(stderr, "{}\n", line);
        };
    }

    auto lab = Lab::start(config, logger);
    if (!lab) {
        fmt::print(stderr, "kolvia-devsim: {}\n", lab.error());
        return 1;
    }
    // Flushed right after the ready line so that a reader on a pipe gets these lines at once, not
    // when the buffer fills.
    for (const auto& device : (*lab)->devices()) fmt::print("{}\n", device->describe());
    fmt::print("ready: {} devices, uploads in {}\n", (*lab)->devices().size(), config.store_root.string());
    std::fflush(stdout);

    int received = 0;
    // Works only because SIGINT and SIGTERM were blocked above; sigwait takes one of them and
    // stores its number in `received`.
    sigwait(&signals, &received);
    fmt::print(stderr, "kolvia-devsim: {}, stopping\n", received == SIGINT ? "interrupted" : "terminated");
    (*lab)->stop();
    return 0;
}
