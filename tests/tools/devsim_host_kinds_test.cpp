// What real networks hold besides devices, as the simulator plays it: ordinary SSH servers that make a wrong
// password wait, SSH servers that never answer a login, and devices slow to answer JSON-RPC.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "clients.h"
#include "devsim/config.h"
#include "devsim/device.h"
#include "loopback_device.h"

namespace {

using namespace std::chrono_literals;
using namespace kolvia::devsim;
using devsim_test::start_device;
using Clock = std::chrono::steady_clock;

// Every device in this file is built by the shared loopback helper under the tag "host-kinds".
DeviceConfig on_loopback(DeviceType type) {
    return devsim_test::loopback_device(type, "host-kinds");
}

// Defaults of SSH_ERROR and -1 show which step never ran.
struct LoginSteps {
    int connect = SSH_ERROR;
    int none = -1;
    std::chrono::milliseconds none_took{0};
};

// A libssh login whose every call gives up after one second, so that a server that never answers ends the test.
LoginSteps login_with_short_timeout(std::uint16_t port) {
    // Only the "none" request is timed; the connect and key exchange before it are left out of
    // none_took.
    LoginSteps steps;
    ssh_session s = ssh_new();
    const bool no = false;
    // One second per libssh call, so a server that accepts the connection but never answers a
    // login request still ends the test.
    const long timeout = 1;
    const unsigned int p = port;
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(s, SSH_OPTIONS_PORT, &p);
    ssh_options_set(s, SSH_OPTIONS_USER, "scan_user");
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
    steps.connect = ssh_connect(s);
    if (steps.connect == SSH_OK) {
        const auto begun = Clock::now();
        steps.none = ssh_userauth_none(s, nullptr);
        steps.none_took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun);
        ssh_disconnect(s);
    }
    ssh_free(s);
    return steps;
}

// A Host has no HTTP port (0) and no banner, and it denies both "none" and the password.
TEST(DevsimHost, IsAnOrdinarySshServerWithoutBannerOrHttp) {
    auto host = start_device(on_loopback(DeviceType::Host));
    ASSERT_TRUE(host);
    EXPECT_EQ(host->http_port(), 0);

    auto outcome = devsim_test::ssh_login("127.0.0.1", host->ssh_port(), "scan_user", "banner_only_xy");
    ASSERT_TRUE(outcome.connected);
    EXPECT_EQ(outcome.none_result, SSH_AUTH_DENIED);
    EXPECT_EQ(outcome.password_result, SSH_AUTH_DENIED);
    EXPECT_FALSE(outcome.banner.has_value()) << *outcome.banner;
    // describe() for a Host names only its address, type and SSH port.
    EXPECT_EQ(host->describe(), fmt::format("127.0.0.1 Host ssh={}", host->ssh_port()));
}

TEST(DevsimHost, RefusedPasswordComesAfterItsDelay) {
    for (DeviceType type : {DeviceType::Host, DeviceType::Lumox}) {
        SCOPED_TRACE(std::string(to_string(type)));
        DeviceConfig config = on_loopback(type);
        // The delay is checked on a Host and on a Lumox, with the same expectations for both.
        config.password_delay = 400ms;
        auto host = start_device(config);
        ASSERT_TRUE(host);

        const auto begun = Clock::now();
        auto outcome = devsim_test::ssh_login("127.0.0.1", host->ssh_port(), "scan_user", "banner_only_xy");
        const auto took = Clock::now() - begun;

        ASSERT_TRUE(outcome.connected);
        EXPECT_EQ(outcome.password_result, SSH_AUTH_DENIED);
        // ssh_login waits for the password answer, so the whole login takes at least the 400 ms
        // delay.
        EXPECT_GE(took, 400ms);
        // Only the password waits: the banner still comes with the first attempt.
        EXPECT_EQ(outcome.banner.has_value(), type == DeviceType::Lumox);
    }
}

TEST(DevsimHost, SlowLoginAnswersEveryAttemptLateAndSendsEveryBanner) {
    DeviceConfig config = on_loopback(DeviceType::Lumox);
    // The 300 ms delay applies to every login attempt, not only the password.
    config.login_delay = 300ms;
    config.banner = "Kolvia Lumox lumox-001\n";
    config.more_banners = {"Authorised access only.\n"};
    auto device = start_device(config);
    ASSERT_TRUE(device);

    const auto begun = Clock::now();
    auto outcome = devsim_test::ssh_login("127.0.0.1", device->ssh_port(), "scan_user", "banner_only_xy");
    const auto took = Clock::now() - begun;

    ASSERT_TRUE(outcome.connected);
    EXPECT_EQ(outcome.password_result, SSH_AUTH_DENIED);
    // Two attempts, "none" then "password", each 300 ms late, give at least 600 ms.
    EXPECT_GE(took, 600ms);  // "none" and "password"
    // libssh keeps only the latest banner message: the further one came after the first.
    EXPECT_EQ(outcome.banner, "Authorised access only.\n");
    // The count of 2 covers banner plus the one entry in more_banners.
    EXPECT_NE(device->describe().find(" login-delay=300ms banners=2"), std::string::npos) << device->describe();
}

TEST(DevsimHost, HoldAnswersTheKeyExchangeButNoLogin) {
    DeviceConfig config = on_loopback(DeviceType::Host);
    // Hold completes the key exchange, so connect succeeds, but the server never answers a login
    // request.
    config.probe_fault.kind = FaultKind::Hold;
    auto host = start_device(config);
    ASSERT_TRUE(host);

    const LoginSteps steps = login_with_short_timeout(host->ssh_port());

    EXPECT_EQ(steps.connect, SSH_OK);
    // libssh gives up with "again" (or an error) when its timeout passes without an answer.
    EXPECT_TRUE(steps.none == SSH_AUTH_AGAIN || steps.none == SSH_AUTH_ERROR) << steps.none;
    // 900 ms allows for timer slack against libssh's one-second timeout.
    EXPECT_GE(steps.none_took, 900ms);
    // A login request that was never answered leaves no recorded attempt.
    EXPECT_TRUE(host->ssh_attempts().empty());
}

TEST(DevsimHost, RpcAnswersComeAfterTheirDelay) {
    DeviceConfig config = on_loopback(DeviceType::Halvo);
    // The delay applies to JSON-RPC answers, measured here from the client's side.
    config.rpc_delay = 300ms;
    auto device = start_device(config);
    ASSERT_TRUE(device);

    const auto begun = Clock::now();
    auto answer = devsim_test::rpc("127.0.0.1", device->http_port(), "getNetworkSettings");
    EXPECT_GE(Clock::now() - begun, 300ms);
    EXPECT_EQ(answer.http.status, 200);
    // config.mac is dereferenced, so the loopback config must carry a MAC.
    EXPECT_EQ(answer.body["result"]["mac"], *config.mac);
}

TEST(DevsimHost, SettingsFromJsonPairsAndTheHostsShortcut) {
    // Delays use keys ending in "Ms" and whole milliseconds, both in JSON and in pairs.
    auto from_json = device_from_json(
        nlohmann::json::parse(R"({"ip": "127.0.0.9", "type": "Host", "passwordDelayMs": 2000, "rpcDelayMs": 500,
                                "probeFault": "hold"})"),
        DeviceConfig{});
    ASSERT_TRUE(from_json.has_value()) << from_json.error();
    EXPECT_EQ(from_json->type, DeviceType::Host);
    EXPECT_EQ(from_json->password_delay, 2000ms);
    EXPECT_EQ(from_json->rpc_delay, 500ms);
    EXPECT_EQ(from_json->probe_fault.kind, FaultKind::Hold);
    // A Host's default banner is empty, matching the missing banner seen in the first test.
    EXPECT_EQ(default_banner(*from_json), "");

    auto from_pairs = device_from_pairs("ip=127.0.0.10,type=Host,passwordDelayMs=1500,rpcDelayMs=20", DeviceConfig{});
    ASSERT_TRUE(from_pairs.has_value()) << from_pairs.error();
    EXPECT_EQ(from_pairs->password_delay, 1500ms);
    EXPECT_EQ(from_pairs->rpc_delay, 20ms);

    // A negative delay is rejected rather than clamped.
    EXPECT_FALSE(device_from_json(nlohmann::json::parse(R"({"passwordDelayMs": -1})"), DeviceConfig{}).has_value());

    // Banner messages keep their order.
    auto slow =
        device_from_json(nlohmann::json::parse(R"({"loginDelayMs": 250, "moreBanners": ["b", "a"]})"), DeviceConfig{});
    ASSERT_TRUE(slow.has_value()) << slow.error();
    EXPECT_EQ(slow->login_delay, 250ms);
    EXPECT_EQ(slow->more_banners, (std::vector<std::string>{"b", "a"}));
    auto slowPairs = device_from_pairs("loginDelayMs=40,moreBanners=z|y", DeviceConfig{});
    ASSERT_TRUE(slowPairs.has_value()) << slowPairs.error();
    EXPECT_EQ(slowPairs->login_delay, 40ms);
    EXPECT_EQ(slowPairs->more_banners, (std::vector<std::string>{"z", "y"}));
    // moreBanners must be an array; a lone string is rejected.
    EXPECT_FALSE(device_from_json(nlohmann::json::parse(R"({"moreBanners": "a"})"), DeviceConfig{}).has_value());

    // Hosts go after the lab's devices on the same subnet.
    auto hosts = make_hosts(3, "127.0.5.0/24", 20, DeviceConfig{});
    ASSERT_TRUE(hosts.has_value()) << hosts.error();
    ASSERT_EQ(hosts->size(), 3u);
    EXPECT_EQ((*hosts)[0].ip, "127.0.5.21");
    EXPECT_EQ((*hosts)[2].ip, "127.0.5.23");
    EXPECT_EQ((*hosts)[2].type, DeviceType::Host);
    // 20 used plus 250 hosts is more than the 254 host addresses of a /24, so the request fails.
    EXPECT_FALSE(make_hosts(250, "127.0.5.0/24", 20, DeviceConfig{}).has_value());
}

}  // namespace
