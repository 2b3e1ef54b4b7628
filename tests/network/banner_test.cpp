// The type probe against scripted peers and against Debian's OpenSSH server.
#include "network/banner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "devsim/device.h"
#include "network/socket.h"
#include "tests/network/fakes.h"

namespace kolvia::network {
namespace {

using namespace std::chrono_literals;
using fakes::sendText;
using fakes::waitForPeer;
using ::testing::HasSubstr;

// Short enough for a quick suite, long enough for a loopback SSH exchange.
constexpr auto limit = 800ms;

// Counts the entries of /proc/self/fd, which exists only on Linux; the iterator's own open
// descriptor is counted alike on every call, so comparing two counts cancels it out.
std::size_t openDescriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

struct GreetingCase {
    std::string name;
    // Runs on the accepted connection's descriptor; what it sends, and when, is the whole of the
    // peer's behaviour.
    fakes::ScriptServer::Behaviour peer;
    // The expected device type; empty means the probe recognises none.
    std::string type;
    std::string error;  // a part of the expected error; empty when none is expected
};

class GreetingTest : public ::testing::TestWithParam<GreetingCase> {};

TEST_P(GreetingTest, DecidesFromTheFirstRead) {
    const GreetingCase& c = GetParam();
    // Port 0 lets the system choose a free port, which address() reports back.
    fakes::ScriptServer server("127.0.0.1", 0, c.peer);

    const auto outcome = detectType(Context::background(), server.address(), limit);

    // An empty expected error means success is required, even when the expected type is itself
    // empty.
    if (c.error.empty()) {
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
        EXPECT_EQ(*outcome, c.type);
    } else {
        // The type is streamed only when the assertion fails, that is when a value is present.
        ASSERT_FALSE(outcome.has_value()) << "type " << *outcome;
        EXPECT_THAT(outcome.error().message(), HasSubstr(c.error));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Probe, GreetingTest,
    ::testing::Values(
        GreetingCase{"HalvoGreeting",
                     [](int fd) {
                         sendText(fd, "KolviaDriver v4.2 ready\r\n");
                         // Waiting keeps the connection from closing right after the write, so the
                         // outcome rests on the bytes sent and not on an end of stream.
                         waitForPeer(fd, 2000);
                     },
                     "Halvo", ""},
        GreetingCase{"HalvoMarkInsideAnSshLine",
                     [](int fd) {
                         // The mark counts even inside an SSH identification line.
                         sendText(fd, "SSH-2.0-KolviaDriver_1.0\r\n");
                         waitForPeer(fd, 2000);
                     },
                     "Halvo", ""},
        GreetingCase{"HalvoMarkAfterNoise",
                     [](int fd) {
                         // 900 filler bytes plus the 12-byte mark end at byte 912, inside the
                         // first 1024.
                         sendText(fd, std::string(900, 'x') + "KolviaDriver");
                         waitForPeer(fd, 2000);
                     },
                     "Halvo", ""},
        GreetingCase{"MarkBeyondTheFirstKilobyteIsNotSeen",
                     [](int fd) {
                         // 1020 filler bytes leave only 4 bytes of the mark within the first 1024,
                         // so the mark is not seen and no type results.
                         sendText(fd, std::string(1020, 'x') + "KolviaDriver");
                         waitForPeer(fd, 2000);
                     },
                     "", ""},
        // Only the first segment is read; the rest of the mark reaches the SSH client, which gives up on it.
        GreetingCase{"MarkSplitAcrossTwoSegments",
                     [](int fd) {
                         sendText(fd, "Kolvia");
                         // The pause makes the second half a later segment, arriving after the
                         // probe's single read.
                         std::this_thread::sleep_for(300ms);
                         sendText(fd, "Driver\r\n");
                         waitForPeer(fd, 2000);
                     },
                     "", ""},
        GreetingCase{"MarkInAnotherLetterCase",
                     [](int fd) {
                         // The mark is matched with its letter case, so the lower-case form gives
                         // no type.
                         sendText(fd, "kolviadriver\r\n");
                         waitForPeer(fd, 2000);
                     },
                     "", ""},
        GreetingCase{"TextThatIsNoSshServer",
                     [](int fd) {
                         // Text that is no SSH greeting yields an empty type rather than an error.
                         sendText(fd, "220 mail ready\r\n");
                         waitForPeer(fd, 2000);
                     },
                     "", ""},
        // Would greet only after hearing from the client, which never speaks first.
        GreetingCase{"SilentPort", [](int fd) { waitForPeer(fd, 3000); }, "", "i/o timeout"},
        GreetingCase{"ClosedRightAfterAccept", [](int) {}, "", "EOF"},
        GreetingCase{"ResetRightAfterAccept", [](int fd) { fakes::resetOnClose(fd); }, "", "connection reset"}),
    [](const auto& p) { return p.param.name; });

TEST(DetectType, RefusedPortIsAnError) {
    // Nothing listens on this loopback address and port.
    const auto outcome = detectType(Context::background(), "127.77.200.1:1", limit);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_THAT(outcome.error().message(), HasSubstr("connection refused"));
}

TEST(DetectType, ConnectEndsAtTheTimeLimit) {
    fakes::StalledListener stalled("127.0.0.1", 0);
    const auto start = Clock::now();
    // The 300 ms limit is checked against the stalled listener; the 2 s bound shows that the limit
    // ended the connect.
    const auto outcome = detectType(Context::background(), stalled.address(), 300ms);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_THAT(outcome.error().message(), HasSubstr("i/o timeout"));
    EXPECT_LT(Clock::now() - start, 2s);
}

TEST(DetectType, CancellationEndsAConnectAtOnce) {
    fakes::StalledListener stalled("127.0.0.1", 0);
    auto [ctx, cancel] = withCancel(Context::background());
    // Cancels 100 ms in, well inside the 5 s limit, so a return within 2 s shows that cancellation
    // ended the connect.
    std::jthread canceller([cancel = cancel] {
        std::this_thread::sleep_for(100ms);
        cancel();
    });
    const auto start = Clock::now();
    const auto outcome = detectType(ctx, stalled.address(), 5s);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(is(outcome.error(), ErrorCode::Cancelled)) << outcome.error().message();
    EXPECT_LT(Clock::now() - start, 2s);
}

TEST(DetectType, AlreadyCancelledContextConnectsNowhere) {
    fakes::ScriptServer server("127.0.0.1", 0, [](int fd) { sendText(fd, "KolviaDriver\r\n"); });
    auto [ctx, cancel] = withCancel(Context::background());
    // Cancelled before the call, so the probe must fail without connecting at all.
    cancel();
    const auto outcome = detectType(ctx, server.address(), limit);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(is(outcome.error(), ErrorCode::Cancelled)) << outcome.error().message();
    // Gives any connection, had one been made, time to be accepted before the count is read.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.accepted(), 0);
}

TEST(DetectType, CancellationAfterConnectHasNoEffect) {
    fakes::ScriptServer server("127.0.0.1", 0, [](int fd) {
        // The greeting comes 300 ms after accept and the cancel at 100 ms, so the connection is
        // already up when cancelled, and the 800 ms limit still covers the greeting.
        std::this_thread::sleep_for(300ms);
        sendText(fd, "KolviaDriver\r\n");
        waitForPeer(fd, 2000);
    });
    auto [ctx, cancel] = withCancel(Context::background());
    std::jthread canceller([cancel = cancel] {
        std::this_thread::sleep_for(100ms);
        cancel();
    });
    const auto outcome = detectType(ctx, server.address(), limit);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(*outcome, "Halvo");
}

struct SshdCase {
    std::string name;
    std::string banner;  // empty: sshd shows none
    // The expected type for that banner; empty when none is recognised.
    std::string type;
};

class SshdTest : public ::testing::TestWithParam<SshdCase> {};

TEST_P(SshdTest, TypeFollowsTheBanner) {
    const SshdCase& c = GetParam();
    // The port falls in 22400 to 22899 and is derived from the process id, so test processes
    // running at once are unlikely to collide.
    fakes::Sshd sshd("127.0.0.2", static_cast<std::uint16_t>(22400 + ::getpid() % 500), c.banner);
    ASSERT_TRUE(sshd.ready()) << "sshd did not start";
    // Counted once sshd is ready, so only the probe's own descriptors can change the count.
    const std::size_t before = openDescriptors();

    const auto outcome = detectType(Context::background(), sshd.address(), 3s);

    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(*outcome, c.type);
    // libssh was lent a copy of the socket; neither copy may be left open.
    EXPECT_EQ(openDescriptors(), before);
}

INSTANTIATE_TEST_SUITE_P(Probe, SshdTest,
                         ::testing::Values(SshdCase{"LumoxBanner", "Welcome to Kolvia Lumox (build 7)", "Lumox"},
                                           SshdCase{"BannerInAnotherLetterCase", "Welcome to kolvia lumox", ""},
                                           SshdCase{"OtherBanner", "Authorised users only", ""},
                                           SshdCase{"NoBanner", "", ""}),
                         [](const auto& p) { return p.param.name; });

// A server may send several banner messages; they reach the client in one segment, and every one of them counts.
TEST(DetectType, EveryBannerMessageIsChecked) {
    // The server sends banner first, then each message in more, in order.
    struct Case {
        const char* name;
        std::string banner;
        std::vector<std::string> more;
        std::string type;
    };
    // In the last case "Kolvia" and "Lumox" are separate messages and give no type: the mark must
    // sit within one message.
    const Case cases[] = {
        {"the marked one first", "Kolvia Lumox lumox-007\n", {"Authorised access only.\n"}, "Lumox"},
        {"the marked one between others",
         "Welcome\n",
         {"Kolvia Lumox lumox-007\n", "Authorised access only.\n"},
         "Lumox"},
        {"the marked one last", "Welcome\n", {"Kolvia Lumox lumox-007\n"}, "Lumox"},
        {"none marked", "Welcome\n", {"Authorised access only.\n", "Kolvia\n", "Lumox\n"}, ""},
    };
    for (const Case& c : cases) {
        devsim::DeviceConfig config;
        config.type = devsim::DeviceType::Host;  // only its probe port: an SSH server with the banners given
        // The device is reached at the port that ssh_port() reports once it has started, with 0
        // given here.
        config.ssh_port = 0;
        config.banner = c.banner;
        config.more_banners = c.more;
        // Fills whatever the case leaves unset before the device starts.
        devsim::fill_defaults(config);
        auto device = devsim::Device::start(config);
        ASSERT_TRUE(device.has_value()) << device.error();

        const auto outcome =
            detectType(Context::background(), "127.0.0.1:" + std::to_string((*device)->ssh_port()), 3s);

        ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().message();
        EXPECT_EQ(*outcome, c.type) << c.name;
    }
}

TEST(DetectType, PeekedBytesReachTheSshClientOnceAndInOrder) {
    // Uses a different loopback address from SshdTest, while taking the same port derived from the
    // process id.
    fakes::Sshd sshd("127.0.0.3", static_cast<std::uint16_t>(22400 + ::getpid() % 500), "Kolvia Lumox");
    ASSERT_TRUE(sshd.ready()) << "sshd did not start";
    // Lines before the identification line are allowed; the relay sends them and sshd's line in one piece, so
    // the first read holds several lines, and the handshake works only if the SSH client reads each byte once.
    std::string preamble;
    // Eight lines, each ending in CR LF and none beginning with SSH-, come before sshd's own
    // identification line.
    for (int i = 0; i < 8; ++i) preamble += "Maintenance notice " + std::to_string(i) + ": device is in service\r\n";
    fakes::GreetingRelay relay("127.0.0.3", sshd.address(), preamble);

    const auto outcome = detectType(Context::background(), relay.address(), 3s);

    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(*outcome, "Lumox");
    // A first chunk longer than the preamble shows that sshd's line arrived in the same read.
    EXPECT_GT(relay.firstChunk(), preamble.size());
}

TEST(DetectType, SshExchangeEndsAtItsDeadline) {
    // An SSH identification line, then nothing: the exchange may not outlast its own time limit.
    fakes::ScriptServer server("127.0.0.1", 0, [](int fd) {
        sendText(fd, "SSH-2.0-OpenSSH_9.2\r\n");
        waitForPeer(fd, 5000);
    });
    const auto start = Clock::now();
    const auto outcome = detectType(Context::background(), server.address(), 400ms);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    // Running out of time during the SSH exchange yields an empty type, not an error.
    EXPECT_EQ(*outcome, "");
    // The 2 s bound shows that the exchange stopped near its 400 ms limit, not at the peer's 5 s
    // wait.
    EXPECT_LT(Clock::now() - start, 2s);
}

}  // namespace
}  // namespace kolvia::network
