// The probe port as a device presents it: the Halvo greeting, the Lumox SSH banner, and the faults.

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <cerrno>

#include "clients.h"
#include "devsim/device.h"
#include "loopback_device.h"

namespace {

using namespace std::chrono_literals;
using namespace kolvia::devsim;
using devsim_test::read_first;
using devsim_test::ssh_login;
using devsim_test::start_device;

// Every probe test builds its device through this helper, so they all share the "probe" store
// folder and get kernel-chosen ports that must be read back from the device.
DeviceConfig on_loopback(DeviceType type) {
    return devsim_test::loopback_device(type, "probe");
}

// The client sends nothing and keeps only what its first read returns within 2 s. The marker check
// says that read holds the greeting, and the equality says it holds exactly default_greeting for
// this device's config, with nothing before or after it.
TEST(DevsimProbe, HalvoGreetsInTheFirstSegmentWithoutBeingAsked) {
    auto device = start_device(on_loopback(DeviceType::Halvo));
    ASSERT_TRUE(device);
    auto first = read_first("127.0.0.1", device->ssh_port(), 2s);
    EXPECT_NE(first.bytes.find("KolviaDriver"), std::string::npos) << first.bytes;
    EXPECT_EQ(first.bytes, default_greeting(device->config()));
}

// One row of the Lumox SSH table. A nullopt banner row expects "Kolvia Lumox" to reach the client,
// while an empty string expects the client to see no banner at all.
struct SshCase {
    const char* name;
    std::optional<std::string> banner;
    SshLogin login;
    std::optional<std::string> expected_banner_part;  // nullopt: no banner at all
    int expected_password_result;
};

// Lets gtest name a failing case by its name field instead of printing the struct's raw bytes.
void PrintTo(const SshCase& c, std::ostream* os) {
    *os << c.name;
}

class DevsimSsh : public testing::TestWithParam<SshCase> {};

// The client offers "none" first and then the password. "none" is expected to be denied in every
// row, and only the password result follows the row's SshLogin setting.
TEST_P(DevsimSsh, LibsshClientSeesBannerAndLoginOutcome) {
    const SshCase& c = GetParam();
    DeviceConfig config = on_loopback(DeviceType::Lumox);
    config.banner = c.banner;
    config.ssh_login = c.login;
    auto device = start_device(config);
    ASSERT_TRUE(device);

    // The same user and password are checked again below in the attempts that the device recorded.
    auto outcome = ssh_login("127.0.0.1", device->ssh_port(), "scan_user", "banner_only_xy");
    ASSERT_TRUE(outcome.connected);
    EXPECT_EQ(outcome.none_result, SSH_AUTH_DENIED);
    EXPECT_EQ(outcome.password_result, c.expected_password_result);
    if (c.expected_banner_part) {
        ASSERT_TRUE(outcome.banner.has_value());
        EXPECT_NE(outcome.banner->find(*c.expected_banner_part), std::string::npos) << *outcome.banner;
    } else {
        EXPECT_FALSE(outcome.banner.has_value()) << *outcome.banner;
    }
    // The device saw what the probe offers, in order.
    auto attempts = device->ssh_attempts();
    // Exactly two attempts: an extra method or a retry by the client would change the count and
    // shift the indices below.
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0].user, "scan_user");
    EXPECT_EQ(attempts[0].method, "none");
    EXPECT_EQ(attempts[1].method, "password");
    EXPECT_EQ(attempts[1].password, "banner_only_xy");
}

// The lambda names each instance after SshCase::name, for example
// Variants/DevsimSsh.LibsshClientSeesBannerAndLoginOutcome/NoBanner.
INSTANTIATE_TEST_SUITE_P(
    Variants, DevsimSsh,
    testing::Values(SshCase{"DefaultBannerRefused", std::nullopt, SshLogin::Refuse, "Kolvia Lumox", SSH_AUTH_DENIED},
                    SshCase{"LowerCaseBanner", "kolvia lumox\n", SshLogin::Refuse, "kolvia lumox", SSH_AUTH_DENIED},
                    SshCase{"NoBanner", "", SshLogin::Refuse, std::nullopt, SSH_AUTH_DENIED},
                    SshCase{"LoginAccepted", std::nullopt, SshLogin::Accept, "Kolvia Lumox", SSH_AUTH_SUCCESS}),
    [](const auto& info) { return std::string(info.param.name); });

// Each row gives what read_first must report for a fault. Silent holds the socket open without
// sending, so the read times out; Reset ends in ECONNRESET; Empty closes cleanly. No row may yield
// any bytes.
TEST(DevsimProbe, ConnectionFaultsShowAsTheProbeWillSeeThem) {
    struct Case {
        DeviceType type;
        FaultKind kind;
        bool timed_out;
        int error;
        bool closed;
    };
    const Case cases[] = {
        {DeviceType::Halvo, FaultKind::Silent, true, 0, false},
        {DeviceType::Lumox, FaultKind::Silent, true, 0, false},
        {DeviceType::Halvo, FaultKind::Reset, false, ECONNRESET, false},
        {DeviceType::Lumox, FaultKind::Empty, false, 0, true},
    };
    for (const auto& c : cases) {
        // Labels every failure inside the loop with its device type and fault, so the four rows
        // can be told apart.
        SCOPED_TRACE(std::string(to_string(c.type)) + " " + std::string(to_string(c.kind)));
        DeviceConfig config = on_loopback(c.type);
        config.probe_fault.kind = c.kind;
        auto device = start_device(config);
        ASSERT_TRUE(device);
        // Each Silent row waits out the full 400 ms before the read reports a timeout.
        auto first = read_first("127.0.0.1", device->ssh_port(), 400ms);
        EXPECT_EQ(first.timed_out, c.timed_out);
        EXPECT_EQ(first.error, c.error);
        EXPECT_EQ(first.closed, c.closed);
        EXPECT_EQ(first.bytes, "");
    }
}

// With a Split fault and a 300 ms delay, the first read ends after the first piece, "KolviaDr".
// That is shorter than the "KolviaDriver" marker the greeting test looks for.
TEST(DevsimProbe, SplitGreetingLeavesTheFirstReadShortOfTheMarker) {
    DeviceConfig config = on_loopback(DeviceType::Halvo);
    config.probe_fault.kind = FaultKind::Split;
    config.probe_fault.delay = 300ms;
    auto device = start_device(config);
    ASSERT_TRUE(device);
    auto first = read_first("127.0.0.1", device->ssh_port(), 2s);
    EXPECT_EQ(first.bytes, "KolviaDr");
}

TEST(DevsimProbe, StopEndsHeldConnectionsPromptly) {
    DeviceConfig config = on_loopback(DeviceType::Halvo);
    config.probe_fault.kind = FaultKind::Silent;
    auto device = start_device(config);
    ASSERT_TRUE(device);
    // A client that holds the silent port open must not keep stop() waiting for the hold time.
    std::thread holder([port = device->ssh_port()] { read_first("127.0.0.1", port, 5s); });
    // Gives the holder time to connect, so stop() has an open connection to end.
    std::this_thread::sleep_for(200ms);
    const auto begun = std::chrono::steady_clock::now();
    device->stop();
    // stop() must return in under 2 s, well before the 5 s the holder's read would otherwise wait.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
    // Joined only after the timing, so the holder's own return is not counted against stop().
    holder.join();
}

}  // namespace
