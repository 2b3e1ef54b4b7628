// scan over several subnets, against simulated devices on loopback addresses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "cli/command.h"
#include "core/log.h"
#include "devsim/lab.h"
#include "release_server.h"
#include "releases/sources.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kolvia::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace rs = releaseserver;

// Counts the scan:progress events that the app emits and ignores their payloads and all other
// event names; the mutex lets emit and scanEvents run on different threads. Tests take a count of
// zero as proof that no scan started.
class ProgressRecorder : public EventSink {
public:
    void emit(std::string_view name, const nlohmann::ordered_json&) override {
        std::lock_guard lock(mu_);
        if (name == "scan:progress") ++scanEvents_;
    }
    int scanEvents() const {
        std::lock_guard lock(mu_);
        return scanEvents_;
    }

private:
    mutable std::mutex mu_;
    int scanEvents_ = 0;
};

// The devices of a test listen on one pair of ports of their own, as real devices listen on 22 and 80.
network::ScanOptions testPorts() {
    // Derives the port pair from the process id so that test processes running at once are
    // unlikely to collide: pid 12345 gives 30000 + 2345 * 2 = 34690 for SSH and 34691 for HTTP.
    // Every result lies between 30000 and 49999, which fits in uint16_t.
    network::ScanOptions options;
    options.sshPort = static_cast<std::uint16_t>(30000 + (::getpid() % 10000) * 2);
    options.httpPort = static_cast<std::uint16_t>(options.sshPort + 1);
    // This one-second limit is how long a silent peer holds a probe slot in the Ctrl-C tests
    // below.
    options.timeLimit = 1000ms;
    return options;
}

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// The app gets the recorder as its event sink and the test ports before any command runs. The lab
// stays empty until start is called, so a test can build device configs first and later restart
// the lab with changed ones.
struct Fixture {
    std::shared_ptr<ProgressRecorder> progress = std::make_shared<ProgressRecorder>();
    std::unique_ptr<app::App> app = app::NewApp();
    network::ScanOptions ports = testPorts();
    std::unique_ptr<devsim::Lab> lab;

    Fixture() {
        app->startup(withEventSink(Context::background(), progress));
        app->setScanOptions(ports);
    }

    // Points the device at the fixture's ports; fill_defaults supplies what the test leaves unset,
    // such as the MACs and hostnames that the expected outputs show.
    devsim::DeviceConfig device(std::string ip, devsim::DeviceType type) const {
        devsim::DeviceConfig config;
        config.ip = std::move(ip);
        config.type = type;
        config.ssh_port = ports.sshPort;
        config.http_port = ports.httpPort;
        devsim::fill_defaults(config);
        return config;
    }

    void start(std::vector<devsim::DeviceConfig> devices) {
        lab.reset();  // a lab that replaces another takes over its addresses
        auto started = devsim::Lab::start(devsim::LabConfig{std::move(devices), {}});
        ASSERT_TRUE(started.has_value()) << started.error();
        lab = std::move(*started);
    }

    Outcome run(std::vector<std::string> args) const {
        // Standard output and error are captured apart, so a test can check each stream alone, as
        // the invalid-subnet test checks that the output stays empty.
        std::ostringstream out, err;
        const int status = cli::run(*app, args, out, err);
        return {status, out.str(), err.str()};
    }
};

// Collects the ip member of each element of the JSON array printed by --json, in output order.
std::vector<std::string> ipsOf(const std::string& jsonList) {
    std::vector<std::string> ips;
    for (const auto& device : nlohmann::json::parse(jsonList)) ips.push_back(device.at("ip"));
    return ips;
}

TEST(ScanCommand, SeveralSubnetsAreScannedAsOneListInAddressOrder) {
    Fixture f;
    f.start({f.device("127.91.2.5", devsim::DeviceType::Halvo), f.device("127.91.1.20", devsim::DeviceType::Lumox),
             f.device("127.91.1.3", devsim::DeviceType::Halvo), f.device("127.91.3.1", devsim::DeviceType::Halvo)});

    // The third subnet lies inside the second: its devices are listed once. 127.91.3.1 is in none of them.
    const Outcome got = f.run({"scan", "127.91.2.0/28", "127.91.1.0/27", "127.91.1.0/28", "--json"});

    EXPECT_EQ(got.status, exitOk) << got.err;
    EXPECT_THAT(ipsOf(got.out), ::testing::ElementsAre("127.91.1.3", "127.91.1.20", "127.91.2.5"));
    EXPECT_GT(f.progress->scanEvents(), 0);
}

TEST(ScanCommand, AnInvalidSubnetFailsTheRunBeforeAnythingIsScanned) {
    Fixture f;
    f.start({f.device("127.91.4.1", devsim::DeviceType::Lumox)});

    const Outcome got = f.run({"scan", "127.91.4.0/30", "127.91.4.0", "10.0.0.0/8"});

    EXPECT_EQ(got.status, exitFailed);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err,
              "invalid CIDR format: '127.91.4.0'. Expected format is 'IP/Mask' (e.g., 192.168.0.0/24)\n"
              "subnet 10.0.0.0/8 is too large: at most 65536 addresses can be scanned\n");
    EXPECT_EQ(f.progress->scanEvents(), 0);
    // The lab device saw no SSH attempt, so even the valid first subnet was not probed.
    EXPECT_TRUE(f.lab->devices().front()->ssh_attempts().empty());
}

// Log lines go to a list for the life of the object.
class CapturedLog {
public:
    CapturedLog() {
        // Every log line is copied into lines_ while the object lives, and the destructor hands an
        // empty function back; the mutex is needed because the two release look-ups log at the
        // same time.
        setLogOutputForTesting([this](std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
        });
    }
    ~CapturedLog() { setLogOutputForTesting({}); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

// A release server for one test, which the program's release look-up is pointed at.
struct Releases {
    // server is declared before env because members are initialized in declaration order and env's
    // initializer reads server.caFile(); CURL_CA_BUNDLE makes the HTTP client trust that server's
    // certificate.
    rs::ReleaseServer server;
    test::ScopedEnv env{[&] {
        auto changes = test::ScopedEnv::withoutHttpSettings();
        changes.emplace_back("CURL_CA_BUNDLE", server.caFile());
        return changes;
    }()};
    // The host is set for the object's life and cleared on destruction; each test creates its
    // Releases before its Fixture.
    Releases() { releases::setReleaseHostForTesting(server.host()); }
    ~Releases() { releases::setReleaseHostForTesting({}); }
};

TEST(ScanCommand, CsvRowsCarryTheOffersOfTheNewestReleases) {
    Releases latest;
    // These listings yield the offers in the expected rows: Update to 1.9.0 for the Lumox on
    // 1.8.2, Up to date for the Halvo on 2.3.0, and Move to Halvo 2.0.3 for the legacy Halvo on
    // 1.9.0.
    latest.server.addFile("/Kolvia/Lumox/", {.name = "Lumox_v1.9.0-x86-64.img.gz", .data = "x"});
    latest.server.addFile("/Kolvia/Halvo/", {.name = "kolvia-halvo-1.9.0-amd64.tar", .data = "x"});
    latest.server.addFile("/Kolvia/Halvo/", {.name = "halvo-upgrade-to-2-2.0.3.halvoimg", .data = "x"});
    latest.server.addFile("/Kolvia/Halvo/", {.name = "halvo_ab-2.3.0.raucb", .data = "x"});
    Fixture f;
    auto lumox = f.device("127.91.5.2", devsim::DeviceType::Lumox);
    lumox.mac = "02:4b:56:00:05:02";
    lumox.hostname = "=1+2";  // a spreadsheet must show this, not compute it
    auto ab = f.device("127.91.6.3", devsim::DeviceType::Halvo);
    ab.mac = "02:4b:56:00:06:03";
    auto legacy = f.device("127.91.6.4", devsim::DeviceType::Halvo);
    legacy.mac = "02:4b:56:00:06:04";
    legacy.version = "1.9.0";
    legacy.flavour = "legacy";
    auto mute = f.device("127.91.5.9", devsim::DeviceType::Halvo);
    mute.mac = "02:4b:56:00:05:09";
    // A device that reports no version gets an empty version cell and an empty update cell.
    mute.version.reset();
    f.start({lumox, ab, legacy, mute});

    // The later subnet is named first, yet the rows come out by address, 127.91.5.x before
    // 127.91.6.x.
    const Outcome got = f.run({"scan", "127.91.6.0/29", "127.91.5.0/28", "--csv"});

    EXPECT_EQ(got.status, exitOk) << got.err;
    EXPECT_EQ(got.out,
              "ip,type,mac,version,hostname,osImage,update\r\n"
              "127.91.5.2,Lumox,02:4b:56:00:05:02,1.8.2,\"'=1+2\",,Update to 1.9.0\r\n"
              "127.91.5.9,Halvo,02:4b:56:00:05:09,,,ab,\r\n"
              "127.91.6.3,Halvo,02:4b:56:00:06:03,2.3.0,,ab,Up to date\r\n"
              "127.91.6.4,Halvo,02:4b:56:00:06:04,1.9.0,,legacy,Move to Halvo 2.0.3\r\n");
}

TEST(ScanCommand, AFailingReleaseServerLeavesTheUpdateColumnEmptyAndIsLogged) {
    Releases latest;
    // Both listings answer not found, so neither device kind gets an offer.
    latest.server.setListingFault("/Kolvia/Lumox/", rs::ListingFault::NotFound);
    latest.server.setListingFault("/Kolvia/Halvo/", rs::ListingFault::NotFound);
    Fixture f;
    f.start({f.device("127.91.7.1", devsim::DeviceType::Lumox)});
    CapturedLog log;

    const Outcome got = f.run({"scan", "127.91.7.0/30"});

    EXPECT_EQ(got.status, exitOk) << got.err;
    // Unlike with --no-releases, the UPDATE column stays in the header, but the row ends in
    // padding only, because its cell is empty.
    EXPECT_THAT(got.out, StartsWith("IP          TYPE   MAC                VERSION  HOSTNAME   IMAGE  UPDATE\n"
                                    "127.91.7.1  Lumox  02:4b:56:5b:07:01  1.8.2    lumox-001"));
    EXPECT_THAT(got.out, ::testing::EndsWith("lumox-001         \n"));
    // The two kinds are looked up at once, so their lines come in either order.
    EXPECT_THAT(log.lines(), ::testing::UnorderedElementsAre(HasSubstr("latest Lumox releases: "),
                                                             HasSubstr("latest Halvo releases: ")));
}

TEST(ScanCommand, NoReleasesAsksNoServerAndDropsTheColumn) {
    Releases latest;
    Fixture f;
    f.start({f.device("127.91.7.1", devsim::DeviceType::Lumox)});

    const Outcome got = f.run({"scan", "127.91.7.0/30", "--no-releases"});

    EXPECT_EQ(got.status, exitOk) << got.err;
    EXPECT_THAT(got.out, StartsWith("IP          TYPE   MAC                VERSION  HOSTNAME   IMAGE\n"));
    // No request reached the server, so --no-releases skips the look-up itself and not only its
    // column.
    EXPECT_EQ(latest.server.totalRequests(), 0);
}

std::string contentsOf(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ScanCommand, SaveThenDiffAfterTheLabChanged) {
    Fixture f;
    test::TempDir dir;
    const std::string saved = (dir / "inventory.json").string();
    auto stays = f.device("127.91.8.1", devsim::DeviceType::Lumox);
    auto moves = f.device("127.91.8.2", devsim::DeviceType::Halvo);
    auto leaves = f.device("127.91.9.3", devsim::DeviceType::Lumox);
    f.start({stays, moves, leaves});

    const Outcome first = f.run({"scan", "127.91.8.0/29", "127.91.9.0/29", "--json", "--save", saved});
    ASSERT_EQ(first.status, exitOk) << first.err;
    // The saved file keeps the subnets in the order given and starts its device list at the lowest
    // address, 127.91.8.1.
    EXPECT_THAT(contentsOf(saved),
                HasSubstr(R"("subnets":["127.91.8.0/29","127.91.9.0/29"],"devices":[{"ip":"127.91.8.1")"));

    // The Halvo gets a new address and a new version at once; a Lumox leaves, another arrives.
    moves.ip = "127.91.9.6";
    moves.version = "2.4.1";
    auto arrives = f.device("127.91.8.5", devsim::DeviceType::Lumox);
    f.start({stays, moves, arrives});

    const Outcome text = f.run({"scan", "127.91.8.0/29", "127.91.9.0/29", "--diff", saved});
    EXPECT_EQ(text.status, exitOk) << text.err;
    // Only the start of the heading is checked, because it carries the time of the saved scan.
    EXPECT_THAT(text.out, StartsWith("Changes since the scan of 20"));
    EXPECT_THAT(text.out, HasSubstr("\nCHANGE   IP          TYPE   MAC                DETAILS\n"
                                    "added    127.91.8.5  Lumox  02:4b:56:5b:08:05  version 1.8.2, hostname lumox-005\n"
                                    "gone     127.91.9.3  Lumox  02:4b:56:5b:09:03  version 1.8.2, hostname lumox-003\n"
                                    "moved    127.91.9.6  Halvo  02:4b:56:5b:08:02  was at 127.91.8.2\n"
                                    "changed  127.91.9.6  Halvo  02:4b:56:5b:08:02  version 2.3.0 → 2.4.1\n"));

    const Outcome json = f.run({"scan", "127.91.8.0/29", "127.91.9.0/29", "--diff", saved, "--json"});
    EXPECT_EQ(json.status, exitOk) << json.err;
    std::vector<std::string> kinds;
    for (const auto& change : nlohmann::json::parse(json.out)) kinds.push_back(change.at("change"));
    // The JSON diff lists the same four changes in the same order as the table.
    EXPECT_THAT(kinds, ::testing::ElementsAre("added", "gone", "moved", "changed"));

    // A device of the saved scan outside the subnets scanned now was not looked for: it is not "gone".
    const Outcome narrower = f.run({"scan", "127.91.8.0/29", "--diff", saved, "--json"});
    EXPECT_EQ(narrower.status, exitOk) << narrower.err;
    // The note goes to standard error, so the JSON on standard output still parses.
    EXPECT_THAT(narrower.err, HasSubstr("1 device(s) of the saved scan lie outside 127.91.8.0/29"));
    EXPECT_EQ(nlohmann::json::parse(narrower.out).size(), 2u);  // added 127.91.8.5, gone 127.91.8.2
}

TEST(ScanCommand, AFileThatIsNoSavedScanFailsTheRunBeforeScanning) {
    Fixture f;
    test::TempDir dir;
    const std::string notSaved = (dir / "devices.csv").string();
    // A CSV header is not JSON, so the diff file is refused at its first character.
    std::ofstream(notSaved) << "ip,type\n";

    const Outcome got = f.run({"scan", "127.91.10.0/30", "--diff", notSaved});

    EXPECT_EQ(got.status, exitFailed);
    EXPECT_THAT(got.err, StartsWith(notSaved + " is not a scan saved by kolvia-finder-cli scan --save: "));
    // No progress event came, so the diff file was read and refused before any probe.
    EXPECT_EQ(f.progress->scanEvents(), 0);
}

TEST(ScanCommand, OptionsThatDoNotGoTogetherAreUsageErrors) {
    Fixture f;
    // Each list pairs options that clash: --csv with --json or --diff, --save with no file name or
    // with an option where the name should be, --save given twice, and a value attached to --csv.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"scan", "127.91.10.0/30", "--csv", "--json"},
             {"scan", "127.91.10.0/30", "--csv", "--diff", "old.json"},
             {"scan", "127.91.10.0/30", "--save"},
             {"scan", "127.91.10.0/30", "--save", "--json"},
             {"scan", "127.91.10.0/30", "--save=a.json", "--save", "b.json"},
             {"scan", "127.91.10.0/30", "--csv=yes"},
         }) {
        const Outcome got = f.run(args);
        EXPECT_EQ(got.status, exitUsage) << args.back();
        EXPECT_THAT(got.err, HasSubstr("Run 'kolvia-finder-cli --help' for usage."));
    }
    EXPECT_EQ(f.progress->scanEvents(), 0);
}

TEST(ScanCommand, CtrlCPrintsWhatWasFoundButSavesNoPartialScan) {
    Fixture f;
    // 28 silent peers sharing four slots of one second each keep the scan busy for about seven
    // seconds, which leaves the interrupt thread time to signal while it runs.
    f.ports.maxInFlight = 4;
    f.app->setScanOptions(f.ports);
    auto found = f.device("127.92.0.1", devsim::DeviceType::Halvo);
    // Peers that never speak hold every probe slot for its whole time limit: the scan is still running when
    // Ctrl-C comes.
    std::vector<devsim::DeviceConfig> devices{found};
    for (int host = 2; host < 30; ++host) {
        auto silent = f.device("127.92.0." + std::to_string(host), devsim::DeviceType::Lumox);
        silent.probe_fault.kind = devsim::FaultKind::Silent;
        devices.push_back(silent);
    }
    f.start(devices);
    test::TempDir dir;
    const std::string saved = (dir / "inventory.json").string();

    // Should the signal come after the command restored the handler, it must not end the test program.
    const auto previousHandler = std::signal(SIGINT, SIG_IGN);
    std::jthread interrupt([&lab = *f.lab] {
        const auto giveUp = std::chrono::steady_clock::now() + 10s;
        while (lab.devices().front()->rpc_calls().empty() && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(10ms);
        }
        ::kill(::getpid(), SIGINT);
    });
    const Outcome got = f.run({"scan", "127.92.0.0/24", "--no-releases", "--save", saved});
    // The thread is joined before the old handler is restored, so the signal has already been sent
    // by the time of the restore.
    interrupt.join();
    std::signal(SIGINT, previousHandler);

    EXPECT_EQ(got.status, exitFailed);
    EXPECT_THAT(got.err, HasSubstr("Scan cancelled; the devices found until then:\n"));
    EXPECT_THAT(got.err, HasSubstr("The scan was stopped before its end, so it was not saved to " + saved));
    EXPECT_THAT(got.out, HasSubstr("127.92.0.1  Halvo"));
    // No file exists at the save path, so nothing partial was written.
    EXPECT_FALSE(std::filesystem::exists(saved));
}

// Ctrl-C stops the release look-up with the scan, whether it comes while the scan runs or once only the look-up is
// still waited for: the devices are printed at once, with an empty UPDATE column and a line that says why.
TEST(ScanCommand, CtrlCStopsTheReleaseLookUpToo) {
    Releases latest;
    // Thirty-second delays on both listings keep the look-up waiting far past the 4-second bound
    // checked below, so the run can return in time only if the look-up is stopped.
    for (const char* dir : {"/Kolvia/Lumox/", "/Kolvia/Halvo/"}) latest.server.setListingDelay(dir, 30s);
    for (const bool whileScanning : {true, false}) {
        SCOPED_TRACE(whileScanning ? "while scanning" : "after the scan");
        Fixture f;
        f.ports.maxInFlight = 4;
        f.app->setScanOptions(f.ports);
        std::vector<devsim::DeviceConfig> devices{f.device("127.92.1.1", devsim::DeviceType::Halvo)};
        // Peers that never speak keep the scan running until the signal comes.
        for (int host = 2; whileScanning && host < 30; ++host) {
            auto silent = f.device("127.92.1." + std::to_string(host), devsim::DeviceType::Lumox);
            silent.probe_fault.kind = devsim::FaultKind::Silent;
            devices.push_back(silent);
        }
        f.start(devices);
        CapturedLog log;

        const auto previousHandler = std::signal(SIGINT, SIG_IGN);
        std::atomic<Clock::time_point> signalled{Clock::time_point::max()};
        std::jthread interrupt([&lab = *f.lab, &signalled] {
            const auto giveUp = std::chrono::steady_clock::now() + 10s;
            // Three RPC calls to the Halvo mark what the comment below calls its last answer.
            while (lab.devices().front()->rpc_calls().size() < 3 && std::chrono::steady_clock::now() < giveUp) {
                std::this_thread::sleep_for(10ms);
            }
            // The device's last answer arrives; a scan of that one device then ends, the other scan goes on.
            std::this_thread::sleep_for(300ms);
            signalled = Clock::now();
            ::kill(::getpid(), SIGINT);
        });
        const Outcome got = f.run({"scan", whileScanning ? "127.92.1.0/27" : "127.92.1.1/32"});
        const auto returned = Clock::now();
        interrupt.join();
        std::signal(SIGINT, previousHandler);

        // In both cases the run exits with exitOk, while the interrupted scan with --save above
        // ended in exitFailed.
        EXPECT_EQ(got.status, exitOk) << got.err;
        // The run must return within 4 seconds of the signal, not after the 30-second listing
        // delay.
        EXPECT_LT(returned - signalled.load(), 4s);
        EXPECT_THAT(got.err, HasSubstr("The release look-up was stopped; the UPDATE column is empty.\n"));
        EXPECT_THAT(got.out, StartsWith("IP          TYPE   MAC                VERSION  HOSTNAME  IMAGE  UPDATE\n"
                                        "127.92.1.1  Halvo  02:4b:56:5c:01:01  2.3.0              ab     \n"));
        // The look-up that was stopped is not reported as a failure too.
        EXPECT_THAT(log.lines(), ::testing::Each(::testing::Not(HasSubstr("releases: "))));
    }
}

}  // namespace
}  // namespace kolvia::cli
