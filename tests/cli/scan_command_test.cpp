// scan over several subnets, against simulated devices on loopback addresses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <sstream>

#include "cli/command.h"
#include "core/log.h"
#include "devsim/lab.h"

namespace kolvia::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class ProgressRecorder : public EventSink {
public:
    void emit(std::string_view name, const nlohmann::ordered_json&) override {
        std::lock_guard lock(mu_);
        if (name == "scan:progress") ++scanEvents_;
    }
    int scanEvents() const {
        std::lock_guard lock(mu_);
        return scanEvents_;
    }

private:
    mutable std::mutex mu_;
    int scanEvents_ = 0;
};

// The devices of a test listen on one pair of ports of their own, as real devices listen on 22 and 80.
network::ScanOptions testPorts() {
    network::ScanOptions options;
    options.sshPort = static_cast<std::uint16_t>(30000 + (::getpid() % 10000) * 2);
    options.httpPort = static_cast<std::uint16_t>(options.sshPort + 1);
    options.timeLimit = 1000ms;
    return options;
}

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

struct Fixture {
    std::shared_ptr<ProgressRecorder> progress = std::make_shared<ProgressRecorder>();
    std::unique_ptr<app::App> app = app::NewApp();
    network::ScanOptions ports = testPorts();
    std::unique_ptr<devsim::Lab> lab;

    Fixture() {
        app->startup(withEventSink(Context::background(), progress));
        app->setScanOptions(ports);
    }

    devsim::DeviceConfig device(std::string ip, devsim::DeviceType type) const {
        devsim::DeviceConfig config;
        config.ip = std::move(ip);
        config.type = type;
        config.ssh_port = ports.sshPort;
        config.http_port = ports.httpPort;
        devsim::fill_defaults(config);
        return config;
    }

    void start(std::vector<devsim::DeviceConfig> devices) {
        auto started = devsim::Lab::start(devsim::LabConfig{std::move(devices), {}});
        ASSERT_TRUE(started.has_value()) << started.error();
        lab = std::move(*started);
    }

    Outcome run(std::vector<std::string> args) const {
        std::ostringstream out, err;
        const int status = cli::run(*app, args, out, err);
        return {status, out.str(), err.str()};
    }
};

std::vector<std::string> ipsOf(const std::string& jsonList) {
    std::vector<std::string> ips;
    for (const auto& device : nlohmann::json::parse(jsonList)) ips.push_back(device.at("ip"));
    return ips;
}

TEST(ScanCommand, SeveralSubnetsAreScannedAsOneListInAddressOrder) {
    Fixture f;
    f.start({f.device("127.91.2.5", devsim::DeviceType::Halvo), f.device("127.91.1.20", devsim::DeviceType::Lumox),
             f.device("127.91.1.3", devsim::DeviceType::Halvo), f.device("127.91.3.1", devsim::DeviceType::Halvo)});

    // The third subnet lies inside the second: its devices are listed once. 127.91.3.1 is in none of them.
    const Outcome got = f.run({"scan", "127.91.2.0/28", "127.91.1.0/27", "127.91.1.0/28", "--json"});

    EXPECT_EQ(got.status, exitOk) << got.err;
    EXPECT_THAT(ipsOf(got.out), ::testing::ElementsAre("127.91.1.3", "127.91.1.20", "127.91.2.5"));
    EXPECT_GT(f.progress->scanEvents(), 0);
}

TEST(ScanCommand, AnInvalidSubnetFailsTheRunBeforeAnythingIsScanned) {
    Fixture f;
    f.start({f.device("127.91.4.1", devsim::DeviceType::Lumox)});

    const Outcome got = f.run({"scan", "127.91.4.0/30", "127.91.4.0", "10.0.0.0/8"});

    EXPECT_EQ(got.status, exitFailed);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err,
              "invalid CIDR format: '127.91.4.0'. Expected format is 'IP/Mask' (e.g., 192.168.0.0/24)\n"
              "subnet 10.0.0.0/8 is too large: at most 65536 addresses can be scanned\n");
    EXPECT_EQ(f.progress->scanEvents(), 0);
    EXPECT_TRUE(f.lab->devices().front()->ssh_attempts().empty());
}

}  // namespace
}  // namespace kolvia::cli
