/*
 * Tests interfacesOf, which turns platform adapters (name, up flag, loopback flag, and either
 * addresses or an error) into name and network pairs offered for scanning, and GetInterfaces on
 * this machine. The helpers build four-byte IPv4 adapter addresses, 16-byte IPv4-mapped ones, and
 * adapters that are up and not loopback by default. LogCapture collects log lines while it lives,
 * so a test can check what a failing adapter logs.
 */
#include "devices/interfaces.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"

namespace kolvia::devices {
namespace {

using ::testing::ElementsAre;

AdapterAddress v4(std::vector<std::uint8_t> address, std::vector<std::uint8_t> mask) {
    return {std::move(address), std::move(mask)};
}

// The IPv4-mapped layout: ten zero bytes, two 0xFF bytes, then the four IPv4 bytes.
std::vector<std::uint8_t> mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}

Adapter adapter(std::string name, std::vector<AdapterAddress> addresses, bool up = true, bool loopback = false) {
    return Adapter{std::move(name), up, loopback, std::move(addresses)};
}

class LogCapture {
public:
    LogCapture() {
        setLogOutputForTesting([this](std::string_view line) { lines.emplace_back(line); });
    }
    // Resetting to empty output on destruction means later tests log normally and the captured
    // lambda's this never dangles.
    ~LogCapture() { setLogOutputForTesting({}); }
    std::vector<std::string> lines;
};

TEST(Interfaces, OffersUpNonLoopbackIPv4AddressesInPlatformOrder) {
    const std::vector<Adapter> adapters = {
        adapter("lo", {v4({127, 0, 0, 1}, {255, 0, 0, 0})}, true, true),
        adapter("eth0", {v4({192, 168, 1, 23}, {255, 255, 255, 0}), v4({10, 0, 0, 7}, {255, 255, 0, 0})}),
        adapter("down0", {v4({172, 16, 0, 1}, {255, 255, 0, 0})}, false),
        adapter("v6only", {AdapterAddress{std::vector<std::uint8_t>(16, 0x20), std::vector<std::uint8_t>(16, 0xFF)}}),
        adapter("vEthernet (WSL (Hyper-V firewall))", {v4({172, 20, 0, 1}, {255, 255, 240, 0})}),
        adapter("vEthernet (WSL)", {v4({172, 21, 0, 1}, {255, 255, 240, 0})}),
        adapter("mapped", {AdapterAddress{mapped(192, 0, 2, 9), mapped(255, 255, 255, 128)}}),
        adapter("anycast", {AdapterAddress{{192, 0, 2, 200}, std::nullopt}}),
        adapter("oddmask", {v4({192, 0, 2, 1}, {255, 0, 255, 0})}),
    };
    EXPECT_THAT(interfacesOf(adapters),
                ElementsAre(InterfaceData{"eth0", "192.168.1.23/24"}, InterfaceData{"eth0", "10.0.0.7/16"},
                            InterfaceData{"vEthernet (WSL)", "172.21.0.1/20"}, InterfaceData{"mapped", "192.0.2.9/25"},
                            InterfaceData{"oddmask", "192.0.2.1/ff00ff00"}));
}

TEST(Interfaces, AnAdapterWhoseAddressesFailIsLoggedAndSkipped) {
    LogCapture log;
    std::vector<Adapter> adapters;
    // An adapter whose addresses are an error is logged once with its name and the error text. The
    // next adapter is still listed.
    adapters.push_back(Adapter{"broken", true, false, std::unexpected(Error("permission denied"))});
    adapters.push_back(adapter("eth1", {v4({192, 0, 2, 5}, {255, 255, 255, 0})}));
    EXPECT_THAT(interfacesOf(adapters), ElementsAre(InterfaceData{"eth1", "192.0.2.5/24"}));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_THAT(log.lines[0], ::testing::EndsWith(" Could not get addresses for interface broken: permission denied"));
}

TEST(Interfaces, NothingQualifyingGivesAnEmptyListWrittenAsAnArray) {
    const auto none = interfacesOf({adapter("lo", {v4({127, 0, 0, 1}, {255, 0, 0, 0})}, true, true)});
    EXPECT_TRUE(none.empty());
    // An empty result is written as [] and not null. Each entry is an object with the fields name
    // and network.
    EXPECT_EQ(json::dump(json::list(none)), "[]");
    EXPECT_EQ(json::dump(json::list(std::vector{InterfaceData{"eth0", "10.0.0.1/8"}})),
              R"([{"name":"eth0","network":"10.0.0.1/8"}])");
}

TEST(Interfaces, ThisMachineNeverListsLoopback) {
    // The real adapter set varies between machines, so only the absence of 127. networks is
    // checked.
    const auto subnets = GetInterfaces();
    ASSERT_TRUE(subnets.has_value()) << subnets.error().message();
    for (const auto& subnet : *subnets) EXPECT_FALSE(subnet.Network.starts_with("127.")) << subnet.Name;
}

}  // namespace
}  // namespace kolvia::devices
