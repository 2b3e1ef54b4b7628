// Scans of labs of simulated devices: what the program meets in the field, faults included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "devsim/config.h"
#include "devsim/lab.h"
#include "network/scan.h"

namespace kolvia::network {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

devsim::DeviceConfig portsOfThisProcess() {
    devsim::DeviceConfig defaults;
    defaults.ssh_port = static_cast<std::uint16_t>(24000 + (::getpid() % 2000) * 2);
    defaults.http_port = static_cast<std::uint16_t>(defaults.ssh_port + 1);
    return defaults;
}

ScanOptions optionsFor(const devsim::DeviceConfig& defaults) {
    ScanOptions options;
    options.sshPort = defaults.ssh_port;
    options.httpPort = defaults.http_port;
    return options;
}

// What a scan should list for a device that behaves: hostname for Lumox only, image flavour for Halvo only,
// nothing for a method the device lacks.
Device expectedFor(const devsim::DeviceConfig& config) {
    const bool lumox = config.type == devsim::DeviceType::Lumox;
    Device device;
    device.IP = config.ip;
    device.MAC = config.mac.value_or("");
    device.Type = lumox ? "Lumox" : "Halvo";
    device.Version = config.version.value_or("");
    if (lumox && !config.unknown_methods.contains("getHostname")) device.Hostname = config.hostname.value_or("");
    if (!lumox && !config.unknown_methods.contains("getImageInfo")) device.OSImage = config.flavour.value_or("");
    return device;
}

std::unique_ptr<devsim::Lab> startLab(std::vector<devsim::DeviceConfig> devices) {
    auto lab = devsim::Lab::start(devsim::LabConfig{std::move(devices), {}});
    if (!lab) ADD_FAILURE() << "lab: " << lab.error();
    return lab ? std::move(*lab) : nullptr;
}

TEST(ScanLab, FindsEveryDeviceWithItsSettingsInAddressOrder) {
    const auto defaults = portsOfThisProcess();
    auto configs = devsim::make_lab(20, "127.77.30.0/24", defaults);
    ASSERT_TRUE(configs.has_value()) << configs.error();
    auto lab = startLab(*configs);
    ASSERT_NE(lab, nullptr);
    std::vector<Device> expected;
    for (const auto& config : *configs) expected.push_back(expectedFor(config));

    const auto outcome = FindKolvias(Context::background(), "127.77.30.0/24", nullptr, optionsFor(defaults));

    EXPECT_FALSE(outcome.error.has_value());
    EXPECT_THAT(outcome.devices, ElementsAreArray(expected));
}

TEST(ScanLab, FaultyPeersAreSkippedOrListedWithEmptyFields) {
    const auto defaults = portsOfThisProcess();
    std::vector<devsim::DeviceConfig> configs;
    for (const char* text : {
             R"({"ip":"127.77.31.1","type":"Halvo"})",
             R"({"ip":"127.77.31.2","type":"Halvo","probeFault":"silent"})",
             R"({"ip":"127.77.31.3","type":"Halvo","probeFault":"reset"})",
             R"({"ip":"127.77.31.4","type":"Halvo","probeFault":{"kind":"split","delayMs":200}})",
             R"({"ip":"127.77.31.5","type":"Halvo","probeFault":"empty"})",
             R"({"ip":"127.77.31.6","type":"Lumox","banner":""})",
             R"({"ip":"127.77.31.7","type":"Lumox","sshLogin":"accept"})",
             R"({"ip":"127.77.31.8","type":"Lumox","sshLogin":"accept","banner":""})",
             R"({"ip":"127.77.31.9","type":"Halvo","httpFault":"garbage"})",
             R"({"ip":"127.77.31.10","type":"Halvo","httpFault":"error500"})",
             R"({"ip":"127.77.31.11","type":"Halvo","unknownMethods":["getSettingsNoData"]})",
             R"({"ip":"127.77.31.12","type":"Lumox","probeFault":"garbage"})",
             R"({"ip":"127.77.31.13","type":"Halvo","httpFault":"huge"})",
             // The marked banner, then another one in the same segment.
             R"({"ip":"127.77.31.14","type":"Lumox","banner":"Kolvia Lumox","moreBanners":["No entry"]})",
         }) {
        auto config = devsim::device_from_json(nlohmann::json::parse(text), defaults);
        ASSERT_TRUE(config.has_value()) << config.error();
        devsim::fill_defaults(*config);
        configs.push_back(*config);
    }
    auto lab = startLab(configs);
    ASSERT_NE(lab, nullptr);
    ScanOptions options = optionsFor(defaults);
    options.timeLimit = 500ms;
    setLogOutputForTesting([](std::string_view) {});

    const auto outcome = FindKolvias(Context::background(), "127.77.31.0/28", nullptr, options);

    setLogOutputForTesting({});
    const auto empty = [](const std::string& ip) {
        Device device;
        device.IP = ip;
        device.Type = "Halvo";
        return device;
    };
    EXPECT_FALSE(outcome.error.has_value());
    EXPECT_THAT(outcome.devices, ElementsAreArray(std::vector<Device>{
                                     expectedFor(configs[0]),
                                     // The banner decides, whether or not the login succeeds.
                                     expectedFor(configs[6]),
                                     empty("127.77.31.9"),
                                     empty("127.77.31.10"),
                                     // Older firmware without the light variant: the full one answers.
                                     expectedFor(configs[10]),
                                     // An answer beyond any real size is not read to its end.
                                     empty("127.77.31.13"),
                                     expectedFor(configs[13]),
                                 }));
}

// What an office network holds: devices among ordinary SSH hosts that take their time over a wrong password, one
// that never answers a login, and devices slow to answer JSON-RPC. Every device is listed, and nothing else.
TEST(ScanLab, DevicesAmongSlowHostsAreListedExactly) {
    const auto defaults = portsOfThisProcess();
    std::vector<devsim::DeviceConfig> configs;
    for (const char* text : {
             R"({"ip":"127.77.32.1","type":"Lumox"})",
             R"({"ip":"127.77.32.2","type":"Host","passwordDelayMs":600})",
             R"({"ip":"127.77.32.3","type":"Halvo","rpcDelayMs":300})",
             R"({"ip":"127.77.32.4","type":"Host","probeFault":"hold"})",
             R"({"ip":"127.77.32.5","type":"Lumox","rpcDelayMs":300,"passwordDelayMs":600})",
             R"({"ip":"127.77.32.6","type":"Host","passwordDelayMs":600})",
             R"({"ip":"127.77.32.7","type":"Halvo","probeFault":"silent"})",
             R"({"ip":"127.77.32.8","type":"Lumox","banner":"","passwordDelayMs":600})",
             R"({"ip":"127.77.32.9","type":"Halvo"})",
             R"({"ip":"127.77.32.10","type":"Host"})",
         }) {
        auto config = devsim::device_from_json(nlohmann::json::parse(text), defaults);
        ASSERT_TRUE(config.has_value()) << config.error();
        devsim::fill_defaults(*config);
        configs.push_back(*config);
    }
    auto lab = startLab(configs);
    ASSERT_NE(lab, nullptr);
    ScanOptions options = optionsFor(defaults);
    options.timeLimit = 1500ms;
    std::mutex mu;
    std::vector<std::string> logged;
    setLogOutputForTesting([&](std::string_view line) {
        std::lock_guard lock(mu);
        logged.emplace_back(line);
    });

    const auto outcome = FindKolvias(Context::background(), "127.77.32.0/28", nullptr, options);

    setLogOutputForTesting({});
    EXPECT_FALSE(outcome.error.has_value());
    EXPECT_THAT(outcome.devices,
                ElementsAreArray(std::vector<Device>{expectedFor(configs[0]), expectedFor(configs[2]),
                                                     expectedFor(configs[4]), expectedFor(configs[8])}));
    // Every query of every device was answered within its limit.
    EXPECT_THAT(logged, ::testing::IsEmpty());
}

std::vector<devsim::DeviceConfig> configsFrom(std::initializer_list<const char*> texts,
                                              const devsim::DeviceConfig& defaults) {
    std::vector<devsim::DeviceConfig> configs;
    for (const char* text : texts) {
        auto config = devsim::device_from_json(nlohmann::json::parse(text), defaults);
        if (!config) {
            ADD_FAILURE() << config.error();
            continue;
        }
        devsim::fill_defaults(*config);
        configs.push_back(*config);
    }
    return configs;
}

// A subnet with more slow SSH hosts than logins may run at once: the devices that answer after them wait for
// their turn and are still listed in full.
TEST(ScanLab, DevicesQueuedBehindSlowLoginsAreListed) {
    const auto defaults = portsOfThisProcess();
    const auto configs = configsFrom(
        {
            R"({"ip":"127.77.33.1","type":"Host","passwordDelayMs":600})",
            R"({"ip":"127.77.33.2","type":"Host","passwordDelayMs":600})",
            R"({"ip":"127.77.33.3","type":"Host","passwordDelayMs":600})",
            R"({"ip":"127.77.33.4","type":"Host","passwordDelayMs":600})",
            // These answer a little later, so their logins queue behind the hosts' two waves, and they take their
            // time to show the banner.
            R"({"ip":"127.77.33.5","type":"Lumox","loginDelayMs":400,"probeFault":{"kind":"slow","delayMs":200}})",
            R"({"ip":"127.77.33.6","type":"Lumox","loginDelayMs":400,"probeFault":{"kind":"slow","delayMs":200}})",
        },
        defaults);
    auto lab = startLab(configs);
    ASSERT_NE(lab, nullptr);
    ScanOptions options = optionsFor(defaults);
    options.timeLimit = 1s;
    options.maxSshLogins = 2;
    ScanStats stats;

    const auto outcome = FindKolvias(Context::background(), "127.77.33.0/29", nullptr, options, &stats);

    EXPECT_FALSE(outcome.error.has_value());
    EXPECT_EQ(stats.peakSshLogins, 2u);
    EXPECT_THAT(outcome.devices,
                ElementsAreArray(std::vector<Device>{expectedFor(configs[4]), expectedFor(configs[5])}));
}

// A cancel while SSH logins run: every host that was connected by then is still recognised, whether its login was
// running, waiting for its turn, or had not even started because the host greeted only after the cancel. The
// devices are listed with empty fields: their queries fail at once.
TEST(ScanLab, DevicesConnectedBeforeACancelAreListed) {
    const auto defaults = portsOfThisProcess();
    const auto configs = configsFrom(
        {
            // Slow to answer a login: two run at once, two wait for their turn.
            R"({"ip":"127.77.34.1","type":"Lumox","loginDelayMs":300})",
            R"({"ip":"127.77.34.2","type":"Lumox","loginDelayMs":300})",
            R"({"ip":"127.77.34.3","type":"Lumox","loginDelayMs":300})",
            R"({"ip":"127.77.34.4","type":"Lumox","loginDelayMs":300})",
            // Connected before the cancel, greeting only after it.
            R"({"ip":"127.77.34.5","type":"Lumox","probeFault":{"kind":"slow","delayMs":500}})",
            R"({"ip":"127.77.34.6","type":"Halvo","probeFault":{"kind":"slow","delayMs":500}})",
            R"({"ip":"127.77.34.7","type":"Host","loginDelayMs":300,"probeFault":{"kind":"slow","delayMs":500}})",
        },
        defaults);
    auto lab = startLab(configs);
    ASSERT_NE(lab, nullptr);
    ScanOptions options = optionsFor(defaults);
    options.timeLimit = 2s;
    options.maxSshLogins = 2;
    auto [ctx, cancel] = withCancel(Context::background());
    // Cancels once two logins run.
    std::atomic<std::int64_t> cancelledAtNs{0};
    std::jthread canceller([&, cancel = cancel](std::stop_token stop) {
        for (int i = 0; i < 500 && !stop.stop_requested(); ++i) {
            int running = 0;
            for (const auto& device : lab->devices()) running += device->ssh_attempts().empty() ? 0 : 1;
            if (running >= 2) break;
            std::this_thread::sleep_for(5ms);
        }
        cancelledAtNs = Clock::now().time_since_epoch().count();
        cancel();
    });
    setLogOutputForTesting([](std::string_view) {});

    const auto outcome = FindKolvias(ctx, "127.77.34.0/29", nullptr, options);
    const auto returnedAt = Clock::now();

    setLogOutputForTesting({});
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_TRUE(is(*outcome.error, ErrorCode::Cancelled)) << outcome.error->message();
    std::vector<Device> expected;
    for (int host = 1; host <= 6; ++host) {
        expected.push_back(Device{"127.77.34." + std::to_string(host), "", host == 6 ? "Halvo" : "Lumox", "", "", ""});
    }
    EXPECT_THAT(outcome.devices, ElementsAreArray(expected));
    ASSERT_NE(cancelledAtNs.load(), 0);
    EXPECT_LT(returnedAt - Clock::time_point(Clock::duration(cancelledAtNs.load())), 2 * options.timeLimit);
}

}  // namespace
}  // namespace kolvia::network
