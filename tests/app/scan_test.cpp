// Scan and CancelScan against simulated devices on loopback addresses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include "app/app.h"
#include "devsim/lab.h"

namespace kolvia::app {
namespace {

using namespace std::chrono_literals;

// Remembers every event emitted through the application context.
class EventRecorder : public EventSink {
public:
    void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mu_);
        events_.emplace_back(std::string(name), payload);
    }
    std::vector<double> scanFractions() const {
        std::lock_guard lock(mu_);
        std::vector<double> fractions;
        for (const auto& [name, payload] : events_) {
            if (name == "scan:progress") fractions.push_back(payload.get<double>());
        }
        return fractions;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

// Every simulated device of a test listens on the same pair of ports, one address each, as real devices do.
network::ScanOptions testPorts() {
    network::ScanOptions options;
    options.sshPort = static_cast<std::uint16_t>(20000 + (::getpid() % 20000));
    options.httpPort = static_cast<std::uint16_t>(options.sshPort + 1);
    options.timeLimit = 1000ms;
    return options;
}

devsim::DeviceConfig simulated(std::string ip, devsim::DeviceType type, const network::ScanOptions& ports) {
    devsim::DeviceConfig config;
    config.ip = std::move(ip);
    config.type = type;
    config.ssh_port = ports.sshPort;
    config.http_port = ports.httpPort;
    config.mac = "02:00:00:00:00:0" + config.ip.substr(config.ip.size() - 1);
    config.version = "1.2.3";
    config.hostname = "host-" + config.ip;
    config.flavour = "standard";
    return config;
}

struct Fixture {
    std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
    std::unique_ptr<App> app = NewApp();
    network::ScanOptions options = testPorts();

    Fixture() {
        app->startup(withEventSink(Context::background(), events));
        app->setScanOptions(options);
    }
};

TEST(Scan, FindsTheDevicesSortedAndReportsTheFinalOne) {
    Fixture f;
    devsim::LabConfig lab;
    lab.devices = {simulated("127.66.1.9", devsim::DeviceType::Halvo, f.options),
                   simulated("127.66.1.2", devsim::DeviceType::Lumox, f.options)};
    auto running = devsim::Lab::start(lab);
    ASSERT_TRUE(running.has_value()) << running.error();

    const auto devices = f.app->Scan("127.66.1.0/28");
    ASSERT_TRUE(devices.has_value()) << devices.error().message();
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_EQ((*devices)[0].IP, "127.66.1.2");
    EXPECT_EQ((*devices)[0].Type, "Lumox");
    EXPECT_EQ((*devices)[0].Hostname, "host-127.66.1.2");
    EXPECT_EQ((*devices)[1].IP, "127.66.1.9");
    EXPECT_EQ((*devices)[1].Type, "Halvo");
    EXPECT_EQ((*devices)[1].OSImage, "standard");
    EXPECT_THAT(f.events->scanFractions(), ::testing::Contains(1.0));
}

TEST(Scan, AnInvalidSubnetFailsAtOnceWithoutProgress) {
    Fixture f;
    const auto devices = f.app->Scan("127.66.2.0");
    ASSERT_FALSE(devices.has_value());
    EXPECT_EQ(devices.error().message(), "invalid CIDR address: 127.66.2.0");
    EXPECT_TRUE(f.events->scanFractions().empty());
}

TEST(Scan, ANewerScanEndsTheOlderOneWithItsPartialListAndNoError) {
    Fixture f;
    f.options.maxInFlight = 8;  // keeps the large scan busy long enough to be overtaken
    f.app->setScanOptions(f.options);
    auto older = std::async(std::launch::async, [&] { return f.app->Scan("127.67.0.0/16"); });
    std::this_thread::sleep_for(200ms);
    const auto newer = f.app->Scan("127.67.0.0/30");
    ASSERT_EQ(older.wait_for(10s), std::future_status::ready);
    const auto olderResult = older.get();
    EXPECT_TRUE(olderResult.has_value()) << olderResult.error().message();
    ASSERT_TRUE(newer.has_value()) << newer.error().message();
    EXPECT_TRUE(newer->empty());
    // The newer scan ended last and cleared its cancel function: cancelling now touches nothing.
    f.app->CancelScan();
}

TEST(Scan, CancelScanResolvesTheRunningScanWithoutError) {
    Fixture f;
    f.options.maxInFlight = 8;
    f.app->setScanOptions(f.options);
    auto scan = std::async(std::launch::async, [&] { return f.app->Scan("127.68.0.0/16"); });
    // Cancelled once it is under way; a loaded machine may take a while to get there.
    for (int i = 0; i < 500 && f.events->scanFractions().empty(); ++i) std::this_thread::sleep_for(10ms);
    f.app->CancelScan();
    ASSERT_EQ(scan.wait_for(10s), std::future_status::ready);
    const auto result = scan.get();
    ASSERT_TRUE(result.has_value()) << result.error().message();
    const auto fractions = f.events->scanFractions();
    ASSERT_FALSE(fractions.empty());
    EXPECT_LT(*std::max_element(fractions.begin(), fractions.end()), 1.0);
}

TEST(Scan, CancelScanWithoutAScanDoesNothing) {
    Fixture f;
    f.app->CancelScan();
    f.app->CancelScan();
    EXPECT_TRUE(f.app->Scan("127.66.3.0/32").has_value());
}

}  // namespace
}  // namespace kolvia::app
