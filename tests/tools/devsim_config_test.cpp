// Device settings from JSON and from --device pairs, and the lab shortcut.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "clients.h"
#include "devsim/config.h"
#include "devsim/lab.h"

namespace {

using namespace std::chrono_literals;
using namespace kolvia::devsim;
using nlohmann::json;

TEST(DevsimConfig, JsonFileSettingsReachTheDevice) {
    // The top-level httpPort of 8080 is the default for devices without their own; the second
    // device overrides it with 81.
    const json file = json::parse(R"({
    "httpPort": 8080,
    "storeDir": "/tmp/devsim-uploads",
    "devices": [
      {"ip": "127.0.0.7", "type": "Halvo", "mac": null, "version": "2.4.1", "flavour": "legacy",
       "unknownMethods": ["getSettingsNoData"], "uploadAnswer": "noHostname", "offlineUpdate": false,
       "probeFault": "silent",
       "httpFault": {"kind": "slow", "delayMs": 2500, "only": ["getImageInfo", "/upload_image"]}},
      {"ip": "127.0.0.8", "type": "Lumox", "banner": "", "sshLogin": "accept", "httpPort": 81}
    ]})");
    // An empty DeviceConfig supplies the defaults beneath the file's settings.
    auto lab = lab_from_json(file, DeviceConfig{});
    ASSERT_TRUE(lab.has_value()) << lab.error();
    ASSERT_EQ(lab->devices.size(), 2u);
    EXPECT_EQ(lab->store_root, "/tmp/devsim-uploads");

    const DeviceConfig& halvo = lab->devices[0];
    EXPECT_EQ(halvo.type, DeviceType::Halvo);
    EXPECT_EQ(halvo.http_port, 8080);
    // A JSON null keeps the optional empty.
    EXPECT_FALSE(halvo.mac.has_value());  // null: left out of the answer, not replaced by a default
    EXPECT_EQ(halvo.version, "2.4.1");
    EXPECT_EQ(halvo.hostname, "halvo-007");  // absent: derived from the address
    // unknownMethods is read into a set.
    EXPECT_EQ(halvo.unknown_methods, std::set<std::string>{"getSettingsNoData"});
    EXPECT_EQ(halvo.upload_answer, UploadAnswer::NoHostname);
    EXPECT_FALSE(halvo.offline_update_result);
    EXPECT_EQ(halvo.probe_fault.kind, FaultKind::Silent);
    EXPECT_EQ(halvo.http_fault.kind, FaultKind::Slow);
    EXPECT_EQ(halvo.http_fault.delay, 2500ms);
    // The only set mixes method names with the upload path, and applies_to matches either kind of
    // entry.
    EXPECT_TRUE(halvo.http_fault.applies_to("/upload_image"));
    // getSettings is outside the only set, so the slow fault skips it.
    EXPECT_FALSE(halvo.http_fault.applies_to("getSettings"));

    const DeviceConfig& lumox = lab->devices[1];
    EXPECT_EQ(lumox.http_port, 81);
    // An empty banner in the file stays empty.
    EXPECT_EQ(lumox.banner, "");
    EXPECT_EQ(lumox.ssh_login, SshLogin::Accept);
}

TEST(DevsimConfig, MistakesAreNamed) {
    struct Case {
        const char* config;
        const char* error_part;
    };
    // Each config holds one mistake, and the error text must name the offending key or value: a
    // misspelt key, a lowercase type, an unknown fault, a port above 65535, a wrong top-level key,
    // an unknown after-update value and a negative delay.
    const Case cases[] = {
        {R"({"devices": [{"ip": "127.0.0.1", "tpye": "Halvo"}]})", "unknown key \"tpye\""},
        {R"({"devices": [{"type": "halvo"}]})", "unknown device type \"halvo\""},
        {R"({"devices": [{"httpFault": "slowly"}]})", "unknown fault \"slowly\""},
        {R"({"devices": [{"sshPort": 70000}]})", "\"sshPort\" must be a port number"},
        {R"({"device": []})", "unknown top-level key \"device\""},
        {R"({"devices": [{"afterUpdate": "reboot"}]})", "unknown after-update behaviour \"reboot\""},
        {R"({"devices": [{"restartDownMs": -5}]})", "\"restartDownMs\" needs a whole number of milliseconds"},
    };
    for (const auto& c : cases) {
        auto lab = lab_from_json(json::parse(c.config), DeviceConfig{});
        ASSERT_FALSE(lab.has_value()) << c.config;
        // Only a part of the message is compared, so the wording around the named mistake may
        // change.
        EXPECT_NE(lab.error().find(c.error_part), std::string::npos) << lab.error();
    }
}

TEST(DevsimConfig, DevicePairsUseTheJsonKeys) {
    // Pairs are comma-separated key=value entries under the JSON key names; "null" clears mac, and
    // '|' separates list items.
    auto device = device_from_pairs(
        "ip=127.0.0.5,type=Halvo,version=2.2.7,mac=null,unknownMethods=getSettingsNoData|getImageInfo,"
        "httpFault=huge,httpHugeBytes=1000,httpOnly=getSettings,probeFault=split,probeDelayMs=50",
        DeviceConfig{});
    ASSERT_TRUE(device.has_value()) << device.error();
    EXPECT_EQ(device->ip, "127.0.0.5");
    EXPECT_EQ(device->version, "2.2.7");
    EXPECT_FALSE(device->mac.has_value());
    // The set orders its names, so the order given in the pairs does not matter.
    EXPECT_EQ(device->unknown_methods, (std::set<std::string>{"getImageInfo", "getSettingsNoData"}));
    EXPECT_EQ(device->http_fault.kind, FaultKind::Huge);
    EXPECT_EQ(device->http_fault.huge_bytes, 1000u);
    // httpOnly fills http_fault.only, the list that the JSON form nests inside httpFault.
    EXPECT_EQ(device->http_fault.only, std::set<std::string>{"getSettings"});
    EXPECT_EQ(device->probe_fault.kind, FaultKind::Split);
    EXPECT_EQ(device->probe_fault.delay, 50ms);
    // A port that is not a number rejects the whole string.
    EXPECT_FALSE(device_from_pairs("ip=127.0.0.5,sshPort=x", DeviceConfig{}).has_value());

    // Neither ip nor type is needed; the restart keys parse on their own.
    auto restarting = device_from_pairs("afterUpdate=restartOld,restartDelayMs=10,restartDownMs=2500", DeviceConfig{});
    ASSERT_TRUE(restarting.has_value()) << restarting.error();
    EXPECT_EQ(restarting->after_update, AfterUpdate::RestartOld);
    EXPECT_EQ(restarting->restart_delay, 10ms);
    EXPECT_EQ(restarting->restart_down, 2500ms);
}

TEST(DevsimConfig, LabDevicesAreVariedAndEachSpeaksItsType) {
    DeviceConfig defaults;
    defaults.ssh_port = 0;
    defaults.http_port = 0;
    auto configs = make_lab(6, "127.0.0.0/24", defaults);
    ASSERT_TRUE(configs.has_value()) << configs.error();
    ASSERT_EQ(configs->size(), 6u);
    EXPECT_EQ(configs->front().ip, "127.0.0.1");
    EXPECT_EQ(configs->back().ip, "127.0.0.6");
    std::set<DeviceType> types;
    std::set<std::string> versions;
    for (const auto& d : *configs) {
        types.insert(d.type);
        versions.insert(d.version.value_or(""));
    }
    // The lab mixes both device types, and at least four distinct versions among six devices.
    EXPECT_EQ(types.size(), 2u);
    EXPECT_GE(versions.size(), 4u);
    // A /24 has 254 usable host addresses (.1 to .254), so 255 devices cannot fit.
    EXPECT_FALSE(make_lab(255, "127.0.0.0/24", defaults).has_value());  // 254 host addresses

    // The lab stores its uploads under the test framework's temporary directory.
    LabConfig config{*configs, std::filesystem::path(testing::TempDir()) / "devsim-lab"};
    auto lab = Lab::start(config);
    ASSERT_TRUE(lab.has_value()) << lab.error();
    for (const auto& device : (*lab)->devices()) {
        SCOPED_TRACE(device->describe());
        // The first bytes on the SSH port identify the type: a Halvo greets with text containing
        // "KolviaDriver", while a Lumox starts with an SSH version line.
        auto first = devsim_test::read_first(device->ip(), device->ssh_port(), 2s);
        const bool halvo_greeting = first.bytes.find("KolviaDriver") != std::string::npos;
        EXPECT_EQ(halvo_greeting, device->config().type == DeviceType::Halvo) << first.bytes;
        if (device->config().type == DeviceType::Lumox) {
            EXPECT_TRUE(first.bytes.starts_with("SSH-2.0-")) << first.bytes;
        }
        // The MAC advertised over JSON-RPC must equal the one in the device's config.
        auto mac = devsim_test::rpc(device->ip(), device->http_port(), "getNetworkSettings").body["result"]["mac"];
        EXPECT_EQ(mac, device->config().mac.value_or(""));
    }
}

}  // namespace
