/*
 * Builds and removes the two-namespace lab by running the ip command, one step at a time. create
 * first takes an exclusive flock on a file in /tmp. It then names the namespaces and veth ends
 * after the process id and calls build. Any failing step returns its command line with its stderr.
 * The destructor works backwards: it stops the background processes, deletes each namespace
 * recorded in made_, then releases the lock. unavailableReason checks for root, CAP_SYS_ADMIN and
 * ip separately, so a test can skip instead of failing.
 */
#include "tests/support/link_lab.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

namespace kolvia::test {
namespace {

using namespace std::chrono_literals;

// Bounded to 30 seconds; on a non-zero exit the error is the command line, joined with spaces,
// followed by either "timed out" or the command's stderr.
std::expected<void, std::string> run(const std::vector<std::string>& argv) {
    const ProcessResult result = runProcess(argv, 30s);
    if (result.exitStatus == 0) return {};
    std::string command;
    for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + arg;
    return std::unexpected(command + ": " + (result.timedOut ? "timed out" : result.err));
}

// Root in a container often lacks CAP_SYS_ADMIN, which making a network namespace takes.
bool mayAdminister() {
    // Bit 21 of the effective capability mask, which the status file prints in hex; a mask of
    // 0x200000, for example, has only this bit set.
    constexpr unsigned capSysAdmin = 21;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("CapEff:")) continue;
        try {
            // substr(7) drops "CapEff:", and stoull skips the whitespace before the hex digits.
            return ((std::stoull(line.substr(7), nullptr, 16) >> capSysAdmin) & 1) != 0;
        } catch (const std::exception&) {
            return true;  // unreadable: let the attempt tell
        }
    }
    // No CapEff line at all: answer yes and let creating the namespace report any failure.
    return true;
}

// Waits, within a bound, for the machine-wide lab lock; the descriptor holds it until closed.
std::expected<int, std::string> lockLabs() {
    const char* path = "/tmp/kolvia-link-lab.lock";
    // The file is kept rather than removed, so every lab locks the same file. O_CLOEXEC keeps the
    // descriptor, and with it the lock, out of the ip and devsim processes started later.
    const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::string(path) + ": " + std::strerror(errno));
    const auto deadline = std::chrono::steady_clock::now() + 8min;
    // Polls a non-blocking flock every 200 ms for up to 8 minutes; any error other than
    // EWOULDBLOCK fails at once.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() > deadline) {
            const std::string why = errno == EWOULDBLOCK ? "another lab held it for 8 minutes" : std::strerror(errno);
            ::close(fd);
            return std::unexpected(std::string(path) + ": " + why);
        }
        std::this_thread::sleep_for(200ms);
    }
    return fd;
}

}  // namespace

std::string LinkLab::unavailableReason() {
    if (::geteuid() != 0) return "needs root for network namespaces";
    if (!mayAdminister()) return "needs CAP_SYS_ADMIN for network namespaces";
    if (runProcess({"ip", "-V"}, 10s).exitStatus != 0) return "needs the ip command (iproute2)";
    return {};
}

std::expected<std::unique_ptr<LinkLab>, std::string> LinkLab::create() {
    // Made with new because the constructor is private, out of make_unique's reach.
    std::unique_ptr<LinkLab> lab(new LinkLab());
    auto lock = lockLabs();
    if (!lock) return std::unexpected(lock.error());
    // Stored at once, so that any later failure destroys the lab and releases the lock with it.
    lab->lock_ = *lock;
    // Names unique to this process, within the 15 characters of an interface name.
    const std::string id = std::to_string(::getpid());
    // For example, pid 123456 gives kf-scan-123456 (14 characters) and kfs123456.
    lab->scanNs_ = "kf-scan-" + id;
    lab->lanNs_ = "kf-lan-" + id;
    lab->scanLink_ = "kfs" + id;
    lab->lanLink_ = "kfl" + id;
    // On failure the lab is destroyed on return, deleting whatever build had made so far.
    if (auto built = lab->build(); !built) return std::unexpected(built.error());
    return lab;
}

std::expected<void, std::string> LinkLab::build() {
    for (const std::string& ns : {scanNs_, lanNs_}) {
        if (auto made = run({"ip", "netns", "add", ns}); !made) return made;
        // A namespace is recorded only after it exists, so the destructor deletes exactly those.
        made_.push_back(ns);
        if (auto up = run({"ip", "-n", ns, "link", "set", "lo", "up"}); !up) return up;
    }
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", scanLink_, "netns", scanNs_, "type", "veth", "peer", "name", lanLink_, "netns", lanNs_},
        {"ip", "-n", scanNs_, "addr", "add", "10.88.0.1/16", "dev", scanLink_},
        {"ip", "-n", lanNs_, "addr", "add", std::string(gateway) + "/16", "dev", lanLink_},
        {"ip", "-n", scanNs_, "link", "set", scanLink_, "up"},
        {"ip", "-n", lanNs_, "link", "set", lanLink_, "up"},
    };
    for (const auto& step : steps) {
        if (auto done = run(step); !done) return done;
    }
    return {};
}

LinkLab::~LinkLab() {
    processes_.clear();  // before the namespaces: a process inside would keep its namespace alive
    // Failures are dropped; deleting a namespace also removes the interfaces and addresses inside
    // it.
    for (const std::string& ns : made_) (void)run({"ip", "netns", "del", ns});
    if (lock_ >= 0) ::close(lock_);
}

std::expected<void, std::string> LinkLab::addLinkAddress(const std::string& ip) {
    // The /32 adds only this address to the LAN end and leaves the link's /16 route as it was.
    return run({"ip", "-n", lanNs_, "addr", "add", ip + "/32", "dev", lanLink_});
}

std::expected<void, std::string> LinkLab::addRoutedSubnet(const std::string& subnet,
                                                          const std::vector<std::string>& ips) {
    if (auto route = run({"ip", "-n", scanNs_, "route", "add", subnet, "via", gateway}); !route) return route;
    for (const std::string& ip : ips) {
        // These addresses sit on the LAN side's loopback, not on the link, so the scanning side
        // reaches them only through the route via the gateway.
        if (auto added = run({"ip", "-n", lanNs_, "addr", "add", ip + "/32", "dev", "lo"}); !added) return added;
    }
    return {};
}

std::expected<void, std::string> LinkLab::startDevices(const std::string& devsim,
                                                       const std::vector<std::string>& devices) {
    // For example, devices {"a", "b"} give "ip netns exec <lan ns> <devsim> --device a --device
    // b".
    std::vector<std::string> argv{"ip", "netns", "exec", lanNs_, devsim};
    for (const std::string& device : devices) {
        argv.push_back("--device");
        argv.push_back(device);
    }
    auto process = BackgroundProcess::start(argv);
    if (!process) return std::unexpected(process.error());
    // The process is kept even if it never prints "ready:", so the destructor still stops it.
    auto ready = (*process)->waitForLine("ready:", 30s);
    processes_.push_back(std::move(*process));
    if (!ready) return std::unexpected("kolvia-devsim " + ready.error());
    return {};
}

std::vector<std::string> LinkLab::onScanSide(std::vector<std::string> argv) const {
    // For example, {"curl", url} becomes {"ip", "netns", "exec", <scan ns>, "curl", url}.
    argv.insert(argv.begin(), {"ip", "netns", "exec", scanNs_});
    return argv;
}

std::expected<void, std::string> LinkLab::enterScanSide() const {
    // ip netns add pins each namespace at this path.
    const std::string path = "/run/netns/" + scanNs_;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected("open " + path + ": " + std::strerror(errno));
    const int entered = ::setns(fd, CLONE_NEWNET);
    // errno is saved first, because close could overwrite it.
    const int err = errno;
    ::close(fd);
    if (entered != 0) return std::unexpected("setns " + path + ": " + std::strerror(err));
    return {};
}

}  // namespace kolvia::test
