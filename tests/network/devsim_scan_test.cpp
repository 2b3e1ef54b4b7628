// Scans of labs of simulated devices: what the program meets in the field, faults included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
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

}  // namespace
}  // namespace kolvia::network
