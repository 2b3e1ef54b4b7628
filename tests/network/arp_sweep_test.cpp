// ARP packets, and the sweep over a fake link: who answered, who stayed silent and when that was said, the pace
// of the requests, and the ways a sweep ends early.
#include "network/on_link/arp_sweep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "network/on_link/routes.h"
#include "tests/network/fake_arp_socket.h"

namespace kolvia::network {
namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::ElementsAre;

// Dereferences the parse result without a check, so every text passed here must be a valid dotted
// address.
Ipv4 ip(const char* text) {
    return *parseIpv4(text);
}

TEST(ArpPacket, RequestLayoutAndReplyParsing) {
    // A request is 28 bytes: an 8-byte header, then 10 bytes each for sender and target, each a
    // 6-byte MAC followed by a 4-byte address.
    const ArpPacket request = arpRequest({2, 1, 2, 3, 4, 5}, ip("10.88.0.1"), ip("10.88.7.9"));
    EXPECT_THAT(request, ElementsAre(0, 1, 8, 0, 6, 4, 0, 1,            // Ethernet, IPv4, sizes, request
                                     2, 1, 2, 3, 4, 5, 10, 88, 0, 1,    // sender
                                     0, 0, 0, 0, 0, 0, 10, 88, 7, 9));  // target, MAC unknown

    const ArpPacket reply = arpReplyFrom(ip("10.88.7.9"));
    // A well-formed reply parses into the replying address and the MAC that the fake's reply
    // carries.
    EXPECT_EQ(parseArpReply(reply), (ArpAnswer{ip("10.88.7.9"), {2, 0, 0, 0, 0, 9}}));

    ArpPacket otherProtocol = reply;
    // Byte 2 begins the protocol type, which is 8 then 0 for IPv4 in the request above, so
    // changing it makes the packet name another protocol.
    otherProtocol[2] = 0x86;
    EXPECT_EQ(parseArpReply(request), std::nullopt);  // a request is no answer
    EXPECT_EQ(parseArpReply(otherProtocol), std::nullopt);
    // This is one byte short of the 28 a packet needs, so the parser must reject it rather than
    // read past the span.
    EXPECT_EQ(parseArpReply(std::span(reply).first(27)), std::nullopt);
}

std::vector<Ipv4> targets(const char* first, std::size_t count) {
    std::vector<Ipv4> all;
    for (std::size_t i = 0; i < count; ++i) all.push_back(ip(first) + static_cast<Ipv4>(i));
    return all;
}

const SweepSender sender{{2, 0, 0, 0, 0, 1}, 0x0A000001};

TEST(ArpSweep, AnswersAreKeptAndSilenceIsToldInRequestOrder) {
    FakeArpSocket link;
    // With a 100 ms window, the replies after 1 ms and 30 ms count and the one after 400 ms does
    // not.
    link.answers = {{ip("10.0.0.3"), 1ms}, {ip("10.0.0.40"), 30ms}, {ip("10.0.0.50"), 400ms}};
    // A stranger's reply and a late one count for nothing.
    link.unasked = {{Clock::now(), arpReplyFrom(ip("10.0.9.9"))}};
    const auto all = targets("10.0.0.0", 64);
    std::vector<std::size_t> silent;
    // The callback receives target indices, so collecting them checks that each silence is told
    // once and in request order.
    const SweepOutcome outcome = sweepArp(Context::background(), link, sender, all, SweepOptions{20000, 100ms},
                                          [&](std::size_t i) { silent.push_back(i); });

    EXPECT_FALSE(outcome.error.has_value());
    EXPECT_EQ(link.asked, all);
    EXPECT_EQ(outcome.answered, 2u);
    EXPECT_EQ(outcome.states[3], SweepState::Answered);
    EXPECT_EQ(outcome.states[40], SweepState::Answered);
    EXPECT_EQ(outcome.states[50], SweepState::Silent);  // answered after its window closed
    // 64 targets less the 2 that answered in time leave 62 silent.
    EXPECT_EQ(outcome.silent, 62u);
    ASSERT_EQ(silent.size(), 62u);
    EXPECT_TRUE(std::is_sorted(silent.begin(), silent.end()));
}

TEST(ArpSweep, RequestsArePacedAndAFullQueueIsRetried) {
    FakeArpSocket link;
    // The fake refuses some sends as a full queue, so asked equalling all below means each refused
    // send was repeated and none doubled.
    link.busyEvery = 3;
    const auto all = targets("10.0.0.0", 200);
    const SweepOutcome outcome = sweepArp(Context::background(), link, sender, all, SweepOptions{2000, 20ms}, nullptr);
    EXPECT_FALSE(outcome.error.has_value());
    EXPECT_EQ(link.asked, all);  // each once, in order, despite the full queue
    // 200 requests at 2000 a second cannot take less than 99.5 ms.
    EXPECT_GE(link.askedAt.back() - link.askedAt.front(), 95ms);
    // The fake is given no answers, so every target ends silent.
    EXPECT_THAT(outcome.states, Each(SweepState::Silent));
}

TEST(ArpSweep, EndsEarlyLeavingTheUnsettledUnknown) {
    struct Case {
        const char* name;
        std::size_t failSendAfter;
        bool cancel;
        const char* error;
    };
    const Case cases[] = {
        {"the link breaks", 10, false, "sending an ARP request: Network is down"},
        {"the scan is cancelled", 0, true, "context canceled"},
    };
    for (const Case& c : cases) {
        FakeArpSocket link;
        link.failSendAfter = c.failSendAfter;
        auto [ctx, cancel] = withCancel(Context::background());
        const auto all = targets("10.0.0.0", 100);
        std::size_t silent = 0;
        const SweepOutcome outcome = sweepArp(ctx, link, sender, all, SweepOptions{1000, 10ms}, [&](std::size_t) {
            // Cancels from inside the fifth silence report, so the sweep must stop partway
            // through.
            if (++silent == 5 && c.cancel) cancel();
        });
        ASSERT_TRUE(outcome.error.has_value()) << c.name;
        EXPECT_EQ(outcome.error->message(), c.error) << c.name;
        EXPECT_EQ(outcome.silent, silent) << c.name;
        // Nothing answers on this link, so every target not reported silent must stay Unknown: 100
        // minus the silences counted.
        EXPECT_EQ(
            static_cast<std::size_t>(std::count(outcome.states.begin(), outcome.states.end(), SweepState::Unknown)),
            all.size() - silent)
            << c.name;
        // Fewer requests than targets shows the sweep stopped sending instead of finishing.
        EXPECT_LT(link.asked.size(), all.size()) << c.name;
    }
}

}  // namespace
}  // namespace kolvia::network
