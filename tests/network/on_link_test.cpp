// The pieces of on-link scanning that need no namespace: route runs, the neighbour table's room, the budget of
// entries, the plan over a fake system, and the scan loop keeping its on-link probes within a bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/log.h"
#include "devsim/lab.h"
#include "network/on_link/on_link_plan.h"
#include "network/on_link/routes.h"
#include "network/scan_loop.h"
#include "tests/network/fake_arp_socket.h"

namespace kolvia::network {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Only for literals that parse: the optional is dereferenced without a check.
Ipv4 ip(const char* text) {
    return *parseIpv4(text);
}

TEST(RouteRuns, StartWhereAPrefixStartsOrEnds) {
    struct Case {
        const char* name;
        std::vector<Ipv4Prefix> prefixes;
        std::vector<const char*> starts;
    };
    const Case cases[] = {
        {"no routes", {}, {"10.0.0.0"}},
        {"a prefix covering the range", {{ip("10.0.0.0"), 8}, {0, 0}}, {"10.0.0.0"}},
        {"the machine's own address and the broadcast",
         {{ip("10.0.0.0"), 16}, {ip("10.0.0.1"), 32}, {ip("10.0.255.255"), 32}},
         {"10.0.0.0", "10.0.0.1", "10.0.0.2", "10.0.255.255"}},
        {"a /24 behind a gateway, given with host bits set",
         {{ip("10.0.5.77"), 24}},
         {"10.0.0.0", "10.0.5.0", "10.0.6.0"}},
        {"prefixes outside the range", {{ip("192.168.0.0"), 16}, {ip("9.0.0.0"), 8}}, {"10.0.0.0"}},
    };
    for (const Case& c : cases) {
        std::vector<Ipv4> expected;
        for (const char* start : c.starts) expected.push_back(ip(start));
        // The case name is streamed so a failing row names itself.
        EXPECT_EQ(runStarts(ip("10.0.0.0"), ip("10.0.255.255"), c.prefixes), expected) << c.name;
    }
    // A prefix that ends at the top of the address space ends past the range's last address.
    EXPECT_THAT(runStarts(ip("255.255.255.0"), ip("255.255.255.255"), {{ip("255.255.255.128"), 25}}),
                ElementsAre(ip("255.255.255.0"), ip("255.255.255.128")));
}

// Only the first case needs an entry: direct unicast over a link that resolves neighbours. The
// same route through a gateway, a local or other route kind, or a link without neighbour
// resolution does not.
TEST(RouteRuns, OnlyDirectUnicastOverAnArpLinkNeedsAnEntry) {
    const LinkDetails arpLink{.index = 3, .name = "eth0", .resolvesNeighbours = true, .ethernet = true};
    const LinkDetails tunnel{.index = 3, .name = "wg0", .resolvesNeighbours = false};
    struct Case {
        const char* name;
        Route route;
        const LinkDetails& link;
        bool needs;
    };
    const Case cases[] = {
        {"on the link", {RouteKind::Unicast, false, 3, ip("10.0.0.1")}, arpLink, true},
        {"behind a gateway", {RouteKind::Unicast, true, 3, ip("10.0.0.1")}, arpLink, false},
        {"the machine's own address", {RouteKind::Local, false, 1, std::nullopt}, arpLink, false},
        {"broadcast", {RouteKind::Other, false, 3, std::nullopt}, arpLink, false},
        {"a link without ARP", {RouteKind::Unicast, false, 3, std::nullopt}, tunnel, false},
    };
    for (const Case& c : cases) EXPECT_EQ(needsNeighbourEntry(c.route, c.link), c.needs) << c.name;
}

TEST(RouteRuns, DottedAddressesAsTheSubnetExpansionWritesThem) {
    EXPECT_EQ(parseIpv4("10.88.0.1"), 0x0A580001u);
    EXPECT_EQ(parseIpv4("255.255.255.255"), 0xFFFFFFFFu);
    EXPECT_EQ(formatIpv4(0x0A580001u), "10.88.0.1");
    // Parsing is strict: too few or too many parts, an octet over 255, a leading zero, IPv6 text,
    // stray spaces, empty text and empty parts are all rejected.
    for (const char* bad : {"10.88.0", "10.88.0.1.2", "256.0.0.1", "01.2.3.4", "::1", "10.88.0.1 ", "", "1..2.3"}) {
        EXPECT_EQ(parseIpv4(bad), std::nullopt) << bad;
    }
}

// Loopback and IPv6 addresses get the link index -1, so no address here counts as on-link.
TEST(RouteRuns, LoopbackAndIpv6AddressesAreNotOnLink) {
    const auto plan = planRoutes({"127.77.50.1", "127.77.50.2", "::1", "fe80::1"});
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(plan->onLinkCount, 0u);
    EXPECT_THAT(plan->linkOf, ElementsAre(-1, -1, -1, -1));
}

// The bound is three quarters of what the limit leaves beside the entries in use, floored at
// minNeighbourBound: (4096 − 200) × 3 / 4 = 2922, (2048 − 32) × 3 / 4 = 1512, and 1024 × 3 / 4 =
// 768 with the default. The cases fit in-use being the entries less the reclaimable ones (300 −
// 100), or the visible entries less the reclaimable ones when no entry count is given (40 − 8).
TEST(NeighbourRoom, LimitAndUseFromWhatCanBeRead) {
    struct Case {
        const char* name;
        std::optional<NeighbourTableFigures> figures;
        std::optional<std::string> sysctl;
        NeighbourRoom room;
        std::size_t bound;
    };
    const NeighbourTableFigures global{.limit = 4096, .entries = 300, .visibleEntries = 120, .reclaimableEntries = 100};
    const NeighbourTableFigures noLimit{.visibleEntries = 40, .reclaimableEntries = 8};
    // In the first case the sysctl's 1024 loses to the kernel's own limit of 4096.
    const Case cases[] = {
        {"kernel figures; other namespaces' entries all count", global, "1024\n", {4096, true, 200}, 2922},
        {"the sysctl when the kernel names no limit", noLimit, "2048\n", {2048, true, 32}, 1512},
        {"nothing readable: the default", std::nullopt, std::nullopt, {1024, false, 0}, 768},
        {"a sysctl that is no number", std::nullopt, "lots", {1024, false, 0}, 768},
        {"a full table still scans, slowly",
         NeighbourTableFigures{.limit = 1024, .entries = 1030},
         std::nullopt,
         {1024, true, 1030},
         minNeighbourBound},
    };
    for (const Case& c : cases) {
        const NeighbourRoom room = roomFrom(c.figures, c.sysctl);
        EXPECT_EQ(room.limit, c.room.limit) << c.name;
        EXPECT_EQ(room.limitKnown, c.room.limitKnown) << c.name;
        EXPECT_EQ(room.inUse, c.room.inUse) << c.name;
        EXPECT_EQ(onLinkBound(room), c.bound) << c.name;
    }
}

// Reads the running kernel, so it checks only that a limit was found and is at least one.
TEST(NeighbourRoom, TheKernelTellsItsLimitInsideANamespaceToo) {
    const NeighbourRoom room = readNeighbourRoom();
    EXPECT_TRUE(room.limitKnown);
    EXPECT_GE(room.limit, 1u);
}

TEST(NeighbourBudget, HoldsEveryEntryUntilTheKernelLetsItGo) {
    const auto t0 = Clock::now();
    // Bound 64, 3 s to resolve; going by the release checks below, the 5 s is how long an answered
    // probe's entry stays held.
    NeighbourBudget budget(64, 3s, 5s);
    // However long one waits, no more than the bound are taken.
    std::size_t taken = 0;
    // Ten seconds of attempts in 10 ms steps never push the count past the bound, since nothing is
    // released in between.
    for (auto t = t0; t < t0 + 10s; t += 10ms) {
        while (budget.tryTake(t)) ++taken;
    }
    EXPECT_EQ(taken, 64u);
    EXPECT_EQ(budget.held(), 64u);
    EXPECT_EQ(budget.nextChance(t0 + 10s), std::nullopt);  // only an ending probe frees room now

    // Unanswered since t0 + 9 s: free at t0 + 12 s. Answered at t0 + 10 s: free at t0 + 15 s.
    budget.releaseUnanswered(t0 + 9s, t0 + 10s);
    budget.releaseAnswered(t0 + 10s);
    EXPECT_EQ(budget.nextChance(t0 + 10s), t0 + 12s);
    EXPECT_FALSE(budget.tryTake(t0 + 11s));
    EXPECT_TRUE(budget.tryTake(t0 + 12s));
    EXPECT_FALSE(budget.tryTake(t0 + 14s));
    EXPECT_TRUE(budget.tryTake(t0 + 15s));
    // An unanswered probe that outlived the resolve time frees its entry at once.
    budget.releaseUnanswered(t0, t0 + 16s);
    EXPECT_TRUE(budget.tryTake(t0 + 16s));
    EXPECT_EQ(budget.peakHeld(), 64u);
}

TEST(NeighbourBudget, SpreadsConnectsOverTheResolveTime) {
    const auto t0 = Clock::now();
    // A bound of 320 over a 3 s resolve time spreads takes to about 107 a second.
    NeighbourBudget budget(320, 3s);
    std::size_t taken = 0;
    for (auto t = t0; t < t0 + 1s; t += 1ms) {
        while (budget.tryTake(t)) {
            ++taken;
            // Releasing each probe as started 10 s earlier frees its entry at once, so only the
            // spreading can refuse a take.
            budget.releaseUnanswered(t - 10s, t);  // as if each failed at once: only the spreading limits
        }
    }
    // 320 per 3 s, plus the burst of 10 allowed at once.
    EXPECT_GE(taken, 100u);
    EXPECT_LE(taken, 118u);
    // giveBack returns the last take, as for a connect that was never sent, so the next take
    // succeeds.
    budget.giveBack();
    EXPECT_TRUE(budget.tryTake(t0 + 1s));  // a connect never sent costs nothing
}

std::vector<std::string> addresses(const char* prefix, int count) {
    std::vector<std::string> ips;
    for (int i = 0; i < count; ++i) ips.push_back(fmt::format("{}{}", prefix, i));
    return ips;
}

// 64 addresses on eth0 (10.0.0.x) and 16 behind a gateway (10.9.0.x), in a table with room for 40 entries: a
// bound of 30.
struct FakeSystem {
    std::vector<std::string> ips;
    RoutePlan routes;
    std::shared_ptr<FakeArpSocket> socket;
    std::optional<ArpSocketFailure> openFailure;
    int opened = 0;

    FakeSystem() {
        // The 64 eth0 addresses come first, so indices 0–63 are on-link and 64–79 are the routed
        // 10.9.0.x.
        ips = addresses("10.0.0.", 64);
        for (auto& routed : addresses("10.9.0.", 16)) ips.push_back(routed);
        routes.links.push_back(OnLink{
            LinkDetails{
                .index = 2, .name = "eth0", .mac = {2, 0, 0, 0, 0, 1}, .resolvesNeighbours = true, .ethernet = true},
            ip("10.0.0.100")});
        // Every routed address keeps link index -1; the 64 on eth0 point at links[0].
        routes.linkOf.assign(ips.size(), -1);
        for (int k = 0; k < 64; ++k) routes.linkOf[k] = 0;
        routes.onLinkCount = 64;
    }

    OnLinkSystem system() {
        OnLinkSystem s;
        // The address list passed in is ignored; the fixed plan is returned every time.
        s.routes = [this](const std::vector<std::string>&) -> Result<RoutePlan> { return routes; };
        // Room 40 with nothing in use gives a bound of 40 × 3 / 4 = 30.
        s.room = [] { return NeighbourRoom{40, true, 0}; };
        // Each open is counted so tests can see whether a sweep was tried. The plan takes
        // ownership of the socket it gets, so it receives a SharedArpSocket around the test's
        // fake, which the test keeps to inspect and steer.
        s.openSocket = [this](const LinkDetails&) -> std::expected<std::unique_ptr<ArpSocket>, ArpSocketError> {
            ++opened;
            if (openFailure) return std::unexpected(ArpSocketError{*openFailure, Error("opening: no")});
            return std::make_unique<SharedArpSocket>(socket);
        };
        return s;
    }
};

OnLinkSettings quickSweep(ArpSweepUse use = ArpSweepUse::WhenPermitted) {
    OnLinkSettings settings;
    settings.sweep = use;
    // A 100 ms reply window keeps each sweep short; the fake's answers all arrive within it.
    settings.sweepOptions.replyWindow = 100ms;
    return settings;
}

TEST(OnLinkPlan, WithoutPermissionTheOnLinkAddressesArePacedAndTheUserIsTold) {
    FakeSystem fake;
    // With no permission to open the socket, no sweep runs, so the silent callback is never called
    // and the notice carries no sweep failure.
    fake.openFailure = ArpSocketFailure::NotPermitted;
    int silent = 0;
    const OnLinkPlan plan = planOnLink(
        Context::background(), "10.0.0.0/26, 10.9.0.0/28", fake.ips, quickSweep(), [&] { ++silent; }, fake.system());
    EXPECT_EQ(plan.mode, OnLinkMode::Paced);
    EXPECT_EQ(plan.addresses, fake.ips);
    EXPECT_EQ(silent, 0);
    ASSERT_TRUE(plan.pacing.has_value());
    EXPECT_EQ(plan.pacing->budget.bound(), 30u);
    // Only the 64 eth0 addresses are flagged; the 16 routed ones take no entries.
    EXPECT_EQ(std::count(plan.pacing->onLink.begin(), plan.pacing->onLink.end(), true), 64);
    ASSERT_TRUE(plan.notice.has_value());
    EXPECT_EQ(plan.notice->subnet, "10.0.0.0/26, 10.9.0.0/28");
    EXPECT_EQ(plan.notice->links, "eth0");
    EXPECT_EQ(plan.notice->onLinkAddresses, 64u);
    EXPECT_EQ(plan.notice->bound, 30u);
    EXPECT_EQ(plan.notice->neighbourLimit, 40u);
    // 64 on-link addresses at 30 per 3 s take 6.4 s, reported as 7 s.
    EXPECT_EQ(plan.notice->estimate, 7s);  // 64 / 30 × 3 s, rounded up
    EXPECT_EQ(plan.notice->sweepFailure, "");
}

TEST(OnLinkPlan, TheSweepLeavesOutTheSilentAddresses) {
    FakeSystem fake;
    fake.socket = std::make_shared<FakeArpSocket>();
    fake.socket->answers = {{ip("10.0.0.7"), 1ms}, {ip("10.0.0.63"), 20ms}};
    int silent = 0;
    const OnLinkPlan plan = planOnLink(
        Context::background(), "x", fake.ips, quickSweep(), [&] { ++silent; }, fake.system());
    EXPECT_EQ(plan.mode, OnLinkMode::Swept);
    EXPECT_EQ(plan.arpAnswers, 2u);
    EXPECT_EQ(plan.sweptSilent, 62u);
    EXPECT_EQ(silent, 62);
    std::vector<std::string> expected{"10.0.0.7", "10.0.0.63"};
    for (auto& routed : addresses("10.9.0.", 16)) expected.push_back(routed);
    // The answering on-link addresses come first, in address order, followed by all 16 routed
    // ones, which the sweep never touches.
    EXPECT_EQ(plan.addresses, expected);
    ASSERT_TRUE(plan.pacing.has_value());  // the answering addresses still take entries
    EXPECT_THAT(std::vector<bool>(plan.pacing->onLink.begin(), plan.pacing->onLink.begin() + 3),
                ElementsAre(true, true, false));
    EXPECT_FALSE(plan.notice.has_value());
}

TEST(OnLinkPlan, NoPacingWhereNothingCouldOverflow) {
    struct Case {
        const char* name;
        int onLink;
    };
    // The 30 case equals the bound of 30 exactly, and that still needs no pacing, so no socket is
    // opened.
    for (const Case& c : {Case{"nothing on-link", 0}, Case{"fewer on-link addresses than the bound", 30}}) {
        FakeSystem fake;
        fake.routes.linkOf.assign(fake.ips.size(), -1);
        for (int k = 0; k < c.onLink; ++k) fake.routes.linkOf[k] = 0;
        fake.routes.onLinkCount = static_cast<std::size_t>(c.onLink);
        const OnLinkPlan plan = planOnLink(Context::background(), "x", fake.ips, quickSweep(), nullptr, fake.system());
        EXPECT_EQ(plan.mode, OnLinkMode::Direct) << c.name;
        EXPECT_EQ(plan.addresses, fake.ips) << c.name;
        EXPECT_FALSE(plan.pacing.has_value()) << c.name;
        EXPECT_EQ(fake.opened, 0) << c.name;
    }
}

TEST(OnLinkPlan, PacesWhenTheSweepCannotDecide) {
    struct Case {
        const char* name;
        ArpSweepUse use;
        std::optional<ArpSocketFailure> openFailure;
        std::size_t failSendAfter;
        const char* failure;
    };
    // The last case fails the send after five requests; the fake's message comes back prefixed
    // with the sweep and link name.
    const Case cases[] = {
        {"sweeps turned off", ArpSweepUse::Never, std::nullopt, 0, ""},
        {"the socket cannot be opened", ArpSweepUse::WhenPermitted, ArpSocketFailure::Failed, 0, "opening: no"},
        {"the link fails during the sweep", ArpSweepUse::WhenPermitted, std::nullopt, 5,
         "ARP sweep on eth0: sending an ARP request: Network is down"},
    };
    for (const Case& c : cases) {
        FakeSystem fake;
        fake.openFailure = c.openFailure;
        fake.socket = std::make_shared<FakeArpSocket>();
        fake.socket->failSendAfter = c.failSendAfter;
        const OnLinkPlan plan =
            planOnLink(Context::background(), "x", fake.ips, quickSweep(c.use), nullptr, fake.system());
        EXPECT_EQ(plan.mode, OnLinkMode::Paced) << c.name;
        ASSERT_TRUE(plan.notice.has_value()) << c.name;
        EXPECT_EQ(plan.notice->sweepFailure, c.failure) << c.name;
        // Whatever the sweep managed, every address is either kept for scanning or counted silent,
        // so none is lost.
        EXPECT_EQ(plan.addresses.size() + plan.sweptSilent, fake.ips.size()) << c.name;
    }
}

TEST(OnLinkPlan, UnknownRoutesPaceEveryIpv4Address) {
    FakeSystem fake;
    OnLinkSystem system = fake.system();
    // With the routes unknown, every address, the routed 10.9.0.x included, is counted on-link and
    // paced, one log line tells the subnet and the cause, and no socket is opened.
    system.routes = [](const std::vector<std::string>&) -> Result<RoutePlan> { return fail("netlink: gone"); };
    std::vector<std::string> lines;
    setLogOutputForTesting([&](std::string_view line) { lines.emplace_back(line); });
    const OnLinkPlan plan = planOnLink(Context::background(), "10.0.0.0/26", fake.ips, quickSweep(), nullptr, system);
    setLogOutputForTesting({});
    EXPECT_EQ(plan.mode, OnLinkMode::Paced);
    EXPECT_EQ(plan.onLinkAddresses, fake.ips.size());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("10.0.0.0/26: cannot tell which addresses are on this machine's links"));
    EXPECT_THAT(lines[0], HasSubstr("netlink: gone"));
    EXPECT_EQ(fake.opened, 0);
}

// The loop itself, on loopback addresses taken as on-link: it keeps within the bound, ends, and finds the device.
TEST(ScanLoopPacing, OnLinkProbesStayWithinTheBound) {
    devsim::DeviceConfig device;
    device.ip = "127.77.51.9";
    device.type = devsim::DeviceType::Halvo;
    // The ports depend on the process id so that test processes running side by side pick
    // different pairs; the HTTP port is the one after the SSH port.
    device.ssh_port = static_cast<std::uint16_t>(26000 + (::getpid() % 1500) * 2);
    device.http_port = static_cast<std::uint16_t>(device.ssh_port + 1);
    devsim::fill_defaults(device);
    auto lab = devsim::Lab::start(devsim::LabConfig{{device}, {}});
    ASSERT_TRUE(lab.has_value()) << lab.error();

    ScanOptions options;
    options.sshPort = device.ssh_port;
    options.httpPort = device.http_port;
    const std::vector<std::string> ips = addresses("127.77.51.", 64);
    // Every address is flagged on-link, so every probe needs one of the budget's 8 entries.
    NeighbourPacing pacing{std::vector<bool>(ips.size(), true), NeighbourBudget(8, 100ms, 100ms)};
    std::atomic<double> last{0};
    const Progress progress = [&](double fraction) { last = std::max(last.load(), fraction); };
    const Context ctx = Context::background();  // the loop keeps a reference to it
    ScanLoop loop(ctx, ips, progress, options, ScanLimits{8192, 64}, &pacing, 36);
    ASSERT_TRUE(loop.run().has_value());

    const auto devices = loop.takeDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].IP, "127.77.51.9");
    // With all probes on-link, in-flight probes are held to the budget's bound of 8.
    EXPECT_LE(loop.stats().peakInFlight, 8u);
    EXPECT_GT(loop.stats().peakNeighboursHeld, 0u);
    EXPECT_LE(loop.stats().peakNeighboursHeld, 8u);
    EXPECT_EQ(last.load(), 1.0);  // the 36 addresses settled before count in
}

// A scan whose addresses are partly on-link and partly behind a router: only the on-link probes take neighbour
// entries, so the others run beside them unpaced, and the scan ends.
TEST(ScanLoopPacing, OffLinkProbesDrawNothingFromTheBound) {
    const auto sshPort = static_cast<std::uint16_t>(26000 + (::getpid() % 1500) * 2);
    const auto httpPort = static_cast<std::uint16_t>(sshPort + 1);
    // Odd addresses are off-link: a Halvo, and silent ports that keep their probes running for a whole time limit.
    std::vector<devsim::DeviceConfig> devices;
    // Odd hosts only, and since address index k is host k, these devices all sit on the off-link
    // addresses. The eight silent hosts keep their probes open; only 17 answers as a Halvo.
    for (int host = 1; host <= 17; host += 2) {
        devsim::DeviceConfig device;
        device.ip = fmt::format("127.77.52.{}", host);
        device.type = devsim::DeviceType::Halvo;
        device.ssh_port = sshPort;
        device.http_port = httpPort;
        if (host != 17) device.probe_fault.kind = devsim::FaultKind::Silent;
        devsim::fill_defaults(device);
        devices.push_back(device);
    }
    auto lab = devsim::Lab::start(devsim::LabConfig{devices, {}});
    ASSERT_TRUE(lab.has_value()) << lab.error();

    ScanOptions options;
    options.sshPort = sshPort;
    options.httpPort = httpPort;
    // The 500 ms time limit is what ends the silent probes.
    options.timeLimit = 500ms;
    const std::vector<std::string> ips = addresses("127.77.52.", 64);
    std::vector<bool> onLink(ips.size());
    // Even indices are on-link and draw from a budget of only 2 entries.
    for (std::size_t k = 0; k < ips.size(); ++k) onLink[k] = k % 2 == 0;
    NeighbourPacing pacing{onLink, NeighbourBudget(2, 100ms, 100ms)};
    std::atomic<double> last{0};
    const Progress progress = [&](double fraction) { last = std::max(last.load(), fraction); };
    // A scan that stopped ending is cut short, and shows as a cancelled context.
    auto [ctx, cancel] = withCancel(Context::background());
    // The watchdog cancels after 300 × 50 ms = 15 s. When the test ends normally the jthread's
    // destructor requests a stop and the loop exits within 50 ms, and the cancel that follows
    // comes after the checks below have read ctx.done().
    std::jthread watchdog([cancel = cancel](std::stop_token stop) {
        for (int i = 0; i < 300 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(50ms);
        cancel();
    });
    ScanLoop loop(ctx, ips, progress, options, ScanLimits{8192, 64}, &pacing);
    ASSERT_TRUE(loop.run().has_value());

    // A done context here means the watchdog had to cut the scan short.
    EXPECT_FALSE(ctx.done()) << "the scan did not end by itself";
    EXPECT_EQ(last.load(), 1.0);
    const auto devicesFound = loop.takeDevices();
    ASSERT_EQ(devicesFound.size(), 1u);
    EXPECT_EQ(devicesFound[0].IP, "127.77.52.17");
    EXPECT_LE(loop.stats().peakNeighboursHeld, 2u);
    // Silent off-link ports held their probes for a whole time limit, beyond the two that the bound allows.
    EXPECT_GT(loop.stats().peakInFlight, 2u);
}

}  // namespace
}  // namespace kolvia::network
