// Devices whose HTTP answers never end: the whole JSON-RPC answer comes, and then the body stays open. Both the
// blocking queries and the scan read the answer's first JSON value and go on at once, instead of waiting for
// their time limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "devsim/config.h"
#include "devsim/lab.h"
#include "network/rpc.h"
#include "network/scan.h"

namespace kolvia::network {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

devsim::DeviceConfig configFrom(const char* text) {
    devsim::DeviceConfig defaults;
    defaults.ssh_port = static_cast<std::uint16_t>(26000 + (::getpid() % 2000) * 2);
    defaults.http_port = static_cast<std::uint16_t>(defaults.ssh_port + 1);
    auto config = devsim::device_from_json(nlohmann::json::parse(text), defaults);
    if (!config) throw std::runtime_error(config.error());
    devsim::fill_defaults(*config);
    return *config;
}

// A limit that a query waiting for the body's end would run into (each of a device's three or four queries), and
// that a scan under ThreadSanitizer stays well within otherwise.
constexpr auto kLimit = 5s;

TEST(UnendedAnswers, TheScanListsTheDevicesCompleteWithinOneTimeLimit) {
    const auto lumox = configFrom(R"({"ip":"127.77.40.1","type":"Lumox","httpFault":"unended"})");
    const auto halvo = configFrom(R"({"ip":"127.77.40.2","type":"Halvo","httpFault":"unended"})");
    auto lab = devsim::Lab::start(devsim::LabConfig{{lumox, halvo}, {}});
    ASSERT_TRUE(lab.has_value()) << lab.error();
    ScanOptions options;
    options.sshPort = lumox.ssh_port;
    options.httpPort = lumox.http_port;
    options.timeLimit = kLimit;
    std::mutex mu;
    std::vector<std::string> logged;
    setLogOutputForTesting([&](std::string_view line) {
        std::lock_guard lock(mu);
        logged.emplace_back(line);
    });

    const auto start = Clock::now();
    const auto outcome = FindKolvias(Context::background(), "127.77.40.0/30", nullptr, options);
    const auto elapsed = Clock::now() - start;

    setLogOutputForTesting({});
    EXPECT_FALSE(outcome.error.has_value());
    EXPECT_THAT(outcome.devices,
                ElementsAre(Device{"127.77.40.1", *lumox.mac, "Lumox", *lumox.version, *lumox.hostname, ""},
                            Device{"127.77.40.2", *halvo.mac, "Halvo", *halvo.version, "", *halvo.flavour}));
    EXPECT_THAT(logged, ::testing::IsEmpty());
    EXPECT_LT(elapsed, kLimit);
}

TEST(UnendedAnswers, EachBlockingQueryAnswersWithinOneTimeLimit) {
    const auto halvo = configFrom(R"({"ip":"127.77.40.3","type":"Halvo","httpFault":"unended"})");
    auto lab = devsim::Lab::start(devsim::LabConfig{{halvo}, {}});
    ASSERT_TRUE(lab.has_value()) << lab.error();
    const http::Client client(http::ClientOptions{.timeout = kLimit});
    const std::string host = httpHost(halvo.ip, halvo.http_port);

    const auto start = Clock::now();
    const auto mac = getMAC(Context::background(), client, host);
    const auto version = getVersion(Context::background(), client, host, "Halvo");
    const auto image = getOSImage(Context::background(), client, host);
    const auto elapsed = Clock::now() - start;

    EXPECT_EQ(mac.value_or(mac.error().message()), *halvo.mac);
    EXPECT_EQ(version.value_or(version.error().message()), *halvo.version);
    EXPECT_EQ(image.value_or(image.error().message()), *halvo.flavour);
    EXPECT_LT(elapsed, kLimit);
}

}  // namespace
}  // namespace kolvia::network
