// The subnet scan against fake devices on 127.77.x.y, with the probe and HTTP ports moved off 22 and 80.
#include "network/scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "network/scan_loop.h"
#include "network/sort.h"
#include "tests/network/fakes.h"

namespace kolvia::network {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;

// Ports of this test process, so that parallel runs do not meet.
ScanOptions testOptions() {
    ScanOptions options;
    options.sshPort = static_cast<std::uint16_t>(20000 + (::getpid() % 2000) * 2);
    options.httpPort = static_cast<std::uint16_t>(options.sshPort + 1);
    options.timeLimit = 1s;
    return options;
}

std::string result(const std::string& json) {
    return R"({"jsonrpc":"2.0","id":"1","result":)" + json + "}";
}

struct Identity {
    std::string mac;
    std::string version;
    std::string name;  // hostname of a Lumox, image flavour of a Halvo
};

// What both device types answer; each also answers the other type's name query, which the scan must not ask.
fakes::RpcAnswer answerFor(const Identity& id, const std::string& method) {
    if (method == "getNetworkSettings") return {200, result(R"({"mac":")" + id.mac + R"("})")};
    if (method == "getSettingsNoData" || method == "getSettings") {
        return {200, result(R"({"backend":{"version":")" + id.version + R"("}})")};
    }
    if (method == "getHostname") return {200, result(R"({"hostname":")" + id.name + R"("})")};
    if (method == "getImageInfo") return {200, result(R"({"flavour":")" + id.name + R"("})")};
    return {200, R"({"error":{"code":-32601,"message":"Method not found"}})"};
}

class FakeHalvo {
public:
    FakeHalvo(const std::string& ip, const ScanOptions& options, Identity id, std::chrono::milliseconds delay = 0ms)
        : greeting_(ip, options.sshPort,
                    [delay](int fd) {
                        std::this_thread::sleep_for(delay);
                        fakes::sendText(fd, "KolviaDriver 3.1\r\n");
                        fakes::waitForPeer(fd, 2000);
                    }),
          rpc_(ip, options.httpPort, [id](const std::string& method, auto&) { return answerFor(id, method); }) {}
    std::vector<std::string> methods() const { return rpc_.methods(); }

private:
    fakes::ScriptServer greeting_;
    fakes::RpcServer rpc_;
};

class FakeLumox {
public:
    FakeLumox(const std::string& ip, const ScanOptions& options, Identity id)
        : sshd_(ip, options.sshPort, "This is a Kolvia Lumox device"),
          rpc_(ip, options.httpPort, [id](const std::string& method, auto&) { return answerFor(id, method); }) {}
    bool ready() const { return sshd_.ready(); }

private:
    fakes::Sshd sshd_;
    fakes::RpcServer rpc_;
};

// Collects what the scan reports.
class ProgressLog {
public:
    Progress callback() {
        return [this](double fraction) {
            std::lock_guard lock(mu_);
            fractions_.push_back(fraction);
        };
    }
    std::vector<double> fractions() const {
        std::lock_guard lock(mu_);
        return fractions_;
    }
    double highest() const {
        const auto all = fractions();
        return all.empty() ? 0.0 : *std::max_element(all.begin(), all.end());
    }

private:
    mutable std::mutex mu_;
    std::vector<double> fractions_;
};

class LogCapture {
public:
    LogCapture() {
        setLogOutputForTesting([this](std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { setLogOutputForTesting({}); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

auto DeviceAt(const std::string& ip) {
    return Field(&Device::IP, ip);
}

// Waits (bounded) for the peer's first bytes; false at the end of the stream or of the wait.
bool receivesAnything(int fd, int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    char buffer[512];
    while (Clock::now() < until) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 20) <= 0) continue;
        return ::recv(fd, buffer, sizeof buffer, 0) > 0;
    }
    return false;
}

// An SSH server that sends its identification line after `delay` and then nothing more: a login started on it
// lasts until its deadline. Counts the connections on which the client spoke, that is, started a login.
class StalledSshHost {
public:
    StalledSshHost(const std::string& ip, const ScanOptions& options, std::chrono::milliseconds delay = 0ms)
        : server_(ip, options.sshPort, [this, delay](int fd) {
              std::this_thread::sleep_for(delay);
              fakes::sendText(fd, "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n");
              if (receivesAnything(fd, 5000)) ++loginsStarted_;
              fakes::waitForPeer(fd, 5000);
          }) {}
    int loginsStarted() const { return loginsStarted_.load(); }

private:
    std::atomic<int> loginsStarted_{0};
    fakes::ScriptServer server_;  // last: its threads count into loginsStarted_
};

TEST(FindKolvias, InvalidSubnetGivesItsErrorAndNoProgress) {
    ProgressLog progress;
    const auto outcome = FindKolvias(Context::background(), "127.77.0.0/33", progress.callback(), testOptions());
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_THAT(outcome.error->message(), HasSubstr("127.77.0.0/33"));
    EXPECT_TRUE(outcome.devices.empty());
    EXPECT_TRUE(progress.fractions().empty());
}

TEST(FindKolvias, SingleAddressWithADevice) {
    const ScanOptions options = testOptions();
    FakeHalvo halvo("127.77.1.7", options, {"02:00:00:00:01:07", "5.2.0", "industrial"});
    ProgressLog progress;

    const auto outcome = FindKolvias(Context::background(), "127.77.1.7/32", progress.callback(), options);

    EXPECT_FALSE(outcome.error.has_value()) << outcome.error->message();
    EXPECT_THAT(progress.fractions(), ElementsAre(1.0));
    EXPECT_THAT(outcome.devices,
                ElementsAre(Device{"127.77.1.7", "02:00:00:00:01:07", "Halvo", "5.2.0", "", "industrial"}));
    // A Halvo device is never asked for a hostname.
    EXPECT_THAT(halvo.methods(), ElementsAre("getNetworkSettings", "getSettingsNoData", "getImageInfo"));
}

TEST(FindKolvias, SubnetWithoutDevicesReportsEveryAddress) {
    ProgressLog progress;
    const auto outcome = FindKolvias(Context::background(), "127.77.2.0/24", progress.callback(), testOptions());
    EXPECT_FALSE(outcome.error.has_value());
    EXPECT_TRUE(outcome.devices.empty());
    EXPECT_EQ(progress.fractions().size(), 256u);
    EXPECT_EQ(progress.highest(), 1.0);
}

TEST(FindKolvias, RunsTheSameWithoutAProgressCallback) {
    const ScanOptions options = testOptions();
    FakeHalvo halvo("127.77.3.2", options, {"m", "v", "f"});
    const auto outcome = FindKolvias(Context::background(), "127.77.3.0/30", nullptr, options);
    EXPECT_FALSE(outcome.error.has_value());
    EXPECT_THAT(outcome.devices, ElementsAre(DeviceAt("127.77.3.2")));
}

TEST(FindKolvias, DevicesOfBothTypesComeBackInNumericOrder) {
    const ScanOptions options = testOptions();
    FakeHalvo h100("127.77.4.100", options, {"m100", "1.0", "basic"});
    FakeHalvo h9("127.77.4.9", options, {"m9", "1.1", "industrial"});
    FakeHalvo h10("127.77.4.10", options, {"m10", "1.2", "lab"});
    FakeLumox lumox("127.77.4.20", options, {"m20", "2.3.4", "lumox-20"});
    ASSERT_TRUE(lumox.ready()) << "sshd did not start";

    const auto outcome = FindKolvias(Context::background(), "127.77.4.0/24", nullptr, options);

    EXPECT_FALSE(outcome.error.has_value());
    EXPECT_THAT(outcome.devices,
                ElementsAre(Device{"127.77.4.9", "m9", "Halvo", "1.1", "", "industrial"},
                            Device{"127.77.4.10", "m10", "Halvo", "1.2", "", "lab"},
                            // A Lumox device never has an image flavour, although this one would answer.
                            Device{"127.77.4.20", "m20", "Lumox", "2.3.4", "lumox-20", ""},
                            Device{"127.77.4.100", "m100", "Halvo", "1.0", "", "basic"}));
}

TEST(FindKolvias, FailedQueriesAreLoggedAndLeaveTheirFieldsEmpty) {
    const ScanOptions options = testOptions();
    // A Halvo greeting but nothing on the HTTP port.
    fakes::ScriptServer greeting("127.77.5.1", options.sshPort, [](int fd) {
        fakes::sendText(fd, "KolviaDriver\r\n");
        fakes::waitForPeer(fd, 2000);
    });
    LogCapture log;

    const auto outcome = FindKolvias(Context::background(), "127.77.5.1/32", nullptr, options);

    EXPECT_THAT(outcome.devices, ElementsAre(Device{"127.77.5.1", "", "Halvo", "", "", ""}));
    const auto lines = log.lines();
    EXPECT_EQ(lines.size(), 3u);
    for (const auto& line : lines) EXPECT_THAT(line, HasSubstr(" 127.77.5.1: "));
}

TEST(FindKolvias, CancelledBeforeTheStartProbesNothing) {
    const ScanOptions options = testOptions();
    FakeHalvo halvo("127.77.6.1", options, {"m", "v", "f"});
    auto [ctx, cancel] = withCancel(Context::background());
    cancel();
    ProgressLog progress;

    const auto outcome = FindKolvias(ctx, "127.77.6.0/24", progress.callback(), options);

    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_TRUE(is(*outcome.error, ErrorCode::Cancelled)) << outcome.error->message();
    EXPECT_TRUE(outcome.devices.empty());
    EXPECT_TRUE(progress.fractions().empty());
    EXPECT_TRUE(halvo.methods().empty());
}

TEST(FindKolvias, CancelledMidScanReturnsThePartialListSorted) {
    ScanOptions options = testOptions();
    options.maxInFlight = 16;
    // Found early: the first addresses are launched first.
    FakeHalvo late("127.77.8.5", options, {"m5", "v", "f"});
    FakeHalvo early("127.77.8.3", options, {"m3", "v", "f"});
    auto [ctx, cancel] = withCancel(Context::background());
    std::atomic<int> calls{0};
    std::mutex mu;
    double highest = 0;
    const Progress progress = [&, cancel = cancel](double fraction) {
        {
            std::lock_guard lock(mu);
            highest = std::max(highest, fraction);
        }
        if (++calls == 300) cancel();
    };

    const auto outcome = FindKolvias(ctx, "127.77.8.0/22", progress, options);

    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_TRUE(is(*outcome.error, ErrorCode::Cancelled)) << outcome.error->message();
    EXPECT_THAT(outcome.devices, ElementsAre(DeviceAt("127.77.8.3"), DeviceAt("127.77.8.5")));
    // Addresses never launched are never counted.
    EXPECT_LT(highest, 1.0);
    EXPECT_LT(calls.load(), 1024);
}

TEST(FindKolvias, DeviceAlreadyConnectedWhenCancelledIsStillListed) {
    const ScanOptions options = testOptions();
    // Greets only after the scan has been cancelled.
    FakeHalvo halvo("127.77.9.1", options, {"m", "v", "f"}, 300ms);
    auto [ctx, cancel] = withCancel(Context::background());
    std::jthread canceller([cancel = cancel] {
        std::this_thread::sleep_for(100ms);
        cancel();
    });
    LogCapture log;

    const auto outcome = FindKolvias(ctx, "127.77.9.1/32", nullptr, options);

    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_TRUE(is(*outcome.error, ErrorCode::Cancelled));
    // Its queries fail at once with the cancellation, each with its log line.
    EXPECT_THAT(outcome.devices, ElementsAre(Device{"127.77.9.1", "", "Halvo", "", "", ""}));
    const auto lines = log.lines();
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines, Contains(AllOf(HasSubstr("127.77.9.1: "), HasSubstr("cancel"))));
}

TEST(FindKolvias, EveryQueuedLoginGetsAWholeTimeLimit) {
    ScanOptions options = testOptions();
    options.timeLimit = 500ms;
    options.maxSshLogins = 1;
    // Three hosts answer at once and then stall their logins. One login runs at a time; the ones waiting for
    // their turn still get a whole time limit each when it comes.
    std::vector<std::unique_ptr<StalledSshHost>> hosts;
    for (int host = 1; host <= 3; ++host) {
        hosts.push_back(std::make_unique<StalledSshHost>("127.77.11." + std::to_string(host), options));
    }
    ScanStats stats;

    const auto start = Clock::now();
    const auto outcome = FindKolvias(Context::background(), "127.77.11.0/30", nullptr, options, &stats);
    const auto elapsed = Clock::now() - start;

    EXPECT_FALSE(outcome.error.has_value());
    EXPECT_TRUE(outcome.devices.empty());
    EXPECT_EQ(stats.peakSshLogins, 1u);
    for (const auto& host : hosts) EXPECT_EQ(host->loginsStarted(), 1);
    EXPECT_GE(elapsed, 3 * options.timeLimit);
}

// What a cancel does to SSH logins: the one running goes on to its deadline; hosts waiting for a turn still get
// one if it comes within one time limit of the cancel, and are dropped after that. So a cancelled scan returns
// within two time limits.
TEST(FindKolvias, CancelLetsLoginsStartForOneTimeLimitMore) {
    ScanOptions options = testOptions();
    options.timeLimit = 1s;
    options.maxSshLogins = 1;
    // .1 answers first and takes the one login, which stalls until its deadline; .2 to .4 answer later and wait
    // for their turn, which comes (for one of them) when .1's login ends.
    StalledSshHost running("127.77.12.1", options);
    std::vector<std::unique_ptr<StalledSshHost>> waiting;
    for (int host = 2; host <= 4; ++host) {
        waiting.push_back(std::make_unique<StalledSshHost>("127.77.12." + std::to_string(host), options, 300ms));
    }
    // A Halvo that greets last; its first query cancels the scan.
    auto [ctx, cancel] = withCancel(Context::background());
    std::atomic<bool> released{false};
    std::optional<Clock::time_point> cancelledAt;
    std::mutex mu;
    fakes::ScriptServer greeting("127.77.12.10", options.sshPort, [](int fd) {
        std::this_thread::sleep_for(400ms);
        fakes::sendText(fd, "KolviaDriver\r\n");
        fakes::waitForPeer(fd, 3000);
    });
    fakes::RpcServer rpc("127.77.12.10", options.httpPort, [&, cancel = cancel](const std::string& method, auto&) {
        {
            std::lock_guard lock(mu);
            if (!cancelledAt) cancelledAt = Clock::now();
        }
        cancel();
        for (int i = 0; i < 250 && !released; ++i) std::this_thread::sleep_for(20ms);
        return answerFor({"m", "v", "f"}, method);
    });
    LogCapture log;

    const auto outcome = FindKolvias(ctx, "127.77.12.0/28", nullptr, options);
    const auto returnedAt = Clock::now();
    released = true;

    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_TRUE(is(*outcome.error, ErrorCode::Cancelled)) << outcome.error->message();
    // The query that was running ended with the cancellation; the ones after it never reached the device.
    EXPECT_THAT(outcome.devices, ElementsAre(Device{"127.77.12.10", "", "Halvo", "", "", ""}));
    EXPECT_THAT(rpc.methods(), ElementsAre("getNetworkSettings"));
    EXPECT_EQ(log.lines().size(), 3u);
    EXPECT_EQ(running.loginsStarted(), 1);
    int startedAfterTheirWait = 0;
    for (const auto& host : waiting) startedAfterTheirWait += host->loginsStarted();
    EXPECT_EQ(startedAfterTheirWait, 1);
    std::lock_guard lock(mu);
    ASSERT_TRUE(cancelledAt.has_value());
    // The login that started after the cancel ran its whole time limit, and nothing ran longer.
    EXPECT_GT(returnedAt - *cancelledAt, options.timeLimit);
    EXPECT_LT(returnedAt - *cancelledAt, 2 * options.timeLimit + 500ms);
}

TEST(FindKolvias, CancelDropsTheConnectsStillRunningAtOnce) {
    ScanOptions options = testOptions();
    options.timeLimit = 5s;
    // Its backlog is full: the connect neither succeeds nor fails until its time limit.
    fakes::StalledListener stalled("127.77.15.1", options.sshPort);
    auto [ctx, cancel] = withCancel(Context::background());
    std::atomic<std::int64_t> cancelledAtNs{0};
    std::jthread canceller([&, cancel = cancel] {
        std::this_thread::sleep_for(200ms);
        cancelledAtNs = Clock::now().time_since_epoch().count();
        cancel();
    });
    ProgressLog progress;

    const auto outcome = FindKolvias(ctx, "127.77.15.1/32", progress.callback(), options);
    const auto returnedAt = Clock::now();

    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_TRUE(is(*outcome.error, ErrorCode::Cancelled)) << outcome.error->message();
    EXPECT_TRUE(outcome.devices.empty());
    ASSERT_NE(cancelledAtNs.load(), 0);
    EXPECT_LT(returnedAt - Clock::time_point(Clock::duration(cancelledAtNs.load())), 1s);
    // The address was launched, so it counts as done.
    EXPECT_THAT(progress.fractions(), ElementsAre(1.0));
}

TEST(FindKolvias, CancelEndsARunningQueryAtOnce) {
    ScanOptions options = testOptions();
    options.timeLimit = 5s;
    auto [ctx, cancel] = withCancel(Context::background());
    std::atomic<bool> released{false};
    std::atomic<std::int64_t> cancelledAtNs{0};
    fakes::ScriptServer greeting("127.77.13.1", options.sshPort, [](int fd) {
        fakes::sendText(fd, "KolviaDriver\r\n");
        fakes::waitForPeer(fd, 3000);
    });
    // Answers only when the test lets it, long after the scan should have returned.
    fakes::RpcServer rpc("127.77.13.1", options.httpPort, [&, cancel = cancel](const std::string& method, auto&) {
        cancelledAtNs = Clock::now().time_since_epoch().count();
        cancel();
        for (int i = 0; i < 300 && !released; ++i) std::this_thread::sleep_for(20ms);
        return answerFor({"m", "v", "f"}, method);
    });
    LogCapture log;

    const auto outcome = FindKolvias(ctx, "127.77.13.1/32", nullptr, options);
    const auto returnedAt = Clock::now();
    released = true;

    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_TRUE(is(*outcome.error, ErrorCode::Cancelled));
    EXPECT_THAT(outcome.devices, ElementsAre(Device{"127.77.13.1", "", "Halvo", "", "", ""}));
    EXPECT_THAT(rpc.methods(), ElementsAre("getNetworkSettings"));
    ASSERT_NE(cancelledAtNs.load(), 0);
    EXPECT_LT(returnedAt - Clock::time_point(Clock::duration(cancelledAtNs.load())), 2s);
}

// Every probe runs on the scan's one thread. A greeting that arrives while that thread is busy with another host
// (here a progress call that outlasts the time limit) arrived in time: the host is not dropped for the delay.
TEST(FindKolvias, BytesThatArriveWhileTheScanIsBusyCountAsInTime) {
    ScanOptions options = testOptions();
    options.timeLimit = 500ms;
    // .1 closes at once, so its end is reported first, and the progress call for it keeps the scan busy.
    fakes::ScriptServer closer("127.77.14.1", options.sshPort, [](int) {});
    // .2 greets soon after, while the scan is still busy.
    FakeHalvo halvo("127.77.14.2", options, {"m2", "v2", "f2"}, 100ms);
    std::atomic<int> calls{0};
    const Progress progress = [&](double) {
        if (calls++ == 0) std::this_thread::sleep_for(800ms);
    };
    const std::vector<std::string> subnets{"127.77.14.1/32", "127.77.14.2/32"};

    const auto outcome = FindKolvias(Context::background(), subnets, progress, options);

    EXPECT_FALSE(outcome.error.has_value());
    EXPECT_THAT(outcome.devices, ElementsAre(Device{"127.77.14.2", "m2", "Halvo", "v2", "", "f2"}));
}

TEST(FindKolvias, NeverRunsMoreProbesThanItsBound) {
    ScanOptions options = testOptions();
    options.maxInFlight = 8;
    options.timeLimit = 200ms;
    // 32 ports that accept and stay silent: every probe lasts its whole read deadline, so with 8 at a time the
    // scan needs at least four deadlines one after the other.
    std::vector<std::unique_ptr<fakes::ScriptServer>> silent;
    for (int host = 0; host < 32; ++host) {
        silent.push_back(std::make_unique<fakes::ScriptServer>("127.77.10." + std::to_string(host), options.sshPort,
                                                               [](int fd) { fakes::waitForPeer(fd, 2000); }));
    }
    ScanStats stats;
    ProgressLog progress;

    const auto start = Clock::now();
    const auto outcome = FindKolvias(Context::background(), "127.77.10.0/27", progress.callback(), options, &stats);
    const auto elapsed = Clock::now() - start;

    EXPECT_FALSE(outcome.error.has_value());
    EXPECT_EQ(progress.fractions().size(), 32u);
    EXPECT_EQ(stats.peakInFlight, 8u);
    EXPECT_GE(elapsed, 4 * options.timeLimit);
    int accepted = 0;
    for (const auto& server : silent) accepted += server->accepted();
    EXPECT_EQ(accepted, 32);
}

TEST(FindKolvias, SubnetLargerThanTheBoundIsScannedWhole) {
    ScanStats stats;
    ProgressLog progress;
    const auto outcome =
        FindKolvias(Context::background(), "127.77.128.0/18", progress.callback(), testOptions(), &stats);
    EXPECT_FALSE(outcome.error.has_value());
    EXPECT_EQ(stats.launched, 16384u);
    EXPECT_LE(stats.peakInFlight, maxProbesInFlight);
    EXPECT_EQ(progress.fractions().size(), 16384u);
    EXPECT_EQ(progress.highest(), 1.0);
    // Nobody answered, so no thread was needed beyond the loop.
    EXPECT_EQ(stats.threadsStarted, 0u);
}

TEST(FindKolvias, InFlightBoundStaysWithinTheOpenFileLimit) {
    ScanOptions options;
    options.maxInFlight = 1'000'000;
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur != RLIM_INFINITY) {
        const ScanLimits limits = scanLimits(options);
        EXPECT_LT(limits.inFlight + limits.sshLogins, files.rlim_cur);
    }
}

TEST(SortByIP, OrdersNumerically) {
    std::vector<Device> devices;
    for (const char* ip : {"fe80::1%eth1", "192.168.1.100", "::1", "192.168.1.10", "fe80::1%eth0", "10.0.0.1",
                           "192.168.1.9", "fe80::1"}) {
        Device device;
        device.IP = ip;
        devices.push_back(device);
    }
    sortByIP(devices);
    std::vector<std::string> ips;
    for (const auto& d : devices) ips.push_back(d.IP);
    EXPECT_THAT(ips, ElementsAre("10.0.0.1", "192.168.1.9", "192.168.1.10", "192.168.1.100", "::1", "fe80::1",
                                 "fe80::1%eth0", "fe80::1%eth1"));
}

TEST(IpLess, FallsBackToTextForNonAddresses) {
    EXPECT_TRUE(ipLess("192.168.1.9", "192.168.1.10"));
    EXPECT_FALSE(ipLess("192.168.1.10", "192.168.1.9"));
    // Leading zeros are not an address; the texts compare byte by byte.
    EXPECT_TRUE(ipLess("192.168.1.010", "192.168.1.9"));
    EXPECT_TRUE(ipLess("host-b", "zzz"));
}

}  // namespace
}  // namespace kolvia::network
