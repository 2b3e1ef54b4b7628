// update-all and update --wait from the command line, against a lab of simulated devices and the loopback
// release server: the plan, the dry run, the question, the summary and exit status, and Ctrl-C.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "app/fleet.h"
#include "cli/command.h"
#include "devsim/lab.h"
#include "server_env.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kolvia::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace rs = releaseserver;
using devsim::DeviceType;

// Names the shared server lists in each test: one Lumox image and three Halvo files (a tar, an
// image and a bundle). The dry-run test shows which device the plan gives each of them.
const std::string lumoxRelease = "Lumox_v1.9.0-x86-64.img.gz";
const std::string halvoTar = "kolvia-halvo-1.9.0-amd64.tar";
const std::string halvoImage = "halvo-upgrade-to-2-2.0.3.halvoimg";
const std::string halvoBundle = "halvo_ab-2.4.0.raucb";

// The exit status and everything cli::run wrote to its output and error streams.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Each test's devices listen on a pair of ports of the test program's own, as real devices listen on 22 and 80.
network::ScanOptions testPorts() {
    network::ScanOptions options;
    // Derived from the process id so that parallel test programs differ. For pid 12345: 12345 %
    // 10000 = 2345, times 2 plus 40000 gives 44690 for SSH and 44691 for HTTP. The largest result,
    // 59998 and 59999, still fits in 16 bits.
    options.sshPort = static_cast<std::uint16_t>(40000 + (::getpid() % 10000) * 2);
    options.httpPort = static_cast<std::uint16_t>(options.sshPort + 1);
    options.timeLimit = 1000ms;
    return options;
}

class UpdateAll : public ::testing::Test {
protected:
    UpdateAll() {
        // The server is shared by the whole program, so it is emptied first. Only the Lumox file
        // is published with a correct checksum; the Halvo files keep File's default checksum
        // setting.
        server.clear();
        server.addFile("/Kolvia/Lumox/",
                       rs::File{.name = lumoxRelease, .generatedSize = 100'000, .checksum = rs::Checksum::Correct});
        for (const std::string& name : {halvoTar, halvoImage, halvoBundle}) {
            server.addFile("/Kolvia/Halvo/", rs::File{.name = name, .generatedSize = 50'000});
        }
        // The app uses the same ports as the lab's devices and short verify timings, so the --wait
        // runs below finish in seconds.
        app->startup(Context::background());
        app->setScanOptions(ports);
        app->setUpgradeOptions(network::UpgradeOptions{.httpPort = ports.httpPort});
        app->setVerifyOptions(app::VerifyOptions{.firstPoll = 20ms, .interval = 40ms, .requestLimit = 300ms});
    }

    devsim::DeviceConfig device(int host, DeviceType type, std::string version, std::string flavour = "ab") const {
        devsim::DeviceConfig config;
        // Host n becomes <prefix>.n, and each device keeps its files in its own directory under
        // stores, named by that address. fill_defaults runs last, after the fields set here.
        config.ip = fmt::format("{}.{}", prefix, host);
        config.type = type;
        config.ssh_port = ports.sshPort;
        config.http_port = ports.httpPort;
        config.version = std::move(version);
        config.flavour = std::move(flavour);
        config.store_dir = stores / config.ip;
        devsim::fill_defaults(config);
        return config;
    }

    // A small site: two devices behind, one old Halvo on the newest tar (an image move), one up to date, and
    // one A/B Halvo behind the bundle.
    std::vector<devsim::DeviceConfig> site() const {
        return {device(1, DeviceType::Lumox, "1.8.2"), device(2, DeviceType::Halvo, "1.8.0", "legacy"),
                device(3, DeviceType::Halvo, "1.9.0", "legacy"), device(4, DeviceType::Lumox, "1.9.0"),
                device(5, DeviceType::Halvo, "2.3.0", "ab")};
    }

    void start(std::vector<devsim::DeviceConfig> devices) {
        auto started = devsim::Lab::start(devsim::LabConfig{std::move(devices), stores.path()});
        ASSERT_TRUE(started.has_value()) << started.error();
        lab = std::move(*started);
    }

    // Runs the command against the fixture's app with an empty callback. The default Terminal
    // counts as no terminal, which the refusal test relies on.
    Outcome run(std::vector<std::string> args, Terminal terminal = {}) const {
        std::ostringstream out, err;
        const int status = cli::run(
            *app, args, out, err, [] {}, terminal);
        return {status, out.str(), err.str()};
    }

    std::string subnet() const { return prefix + ".0/28"; }
    std::size_t uploads(int host) const {
        // Maps host n to lab index n-1. This matches lists such as site() that give hosts 1 to 5
        // in order.
        return lab->devices().at(static_cast<std::size_t>(host - 1))->uploads().size();
    }

    rs::ReleaseServer& server = update_test::releaseServer();
    test::TempDir cache;
    test::TempDir stores;
    // The process's HTTP-related variables are removed and curl is told to trust the test server's
    // CA file. The release cache goes to a fresh temporary directory, so each test downloads from
    // scratch.
    test::ScopedEnv env{[&] {
        auto changes = test::ScopedEnv::withoutHttpSettings();
        changes.emplace_back("CURL_CA_BUNDLE", server.caFile());
        changes.emplace_back("XDG_CACHE_HOME", cache.path().string());
        return changes;
    }()};
    network::ScanOptions ports = testPorts();
    std::unique_ptr<app::App> app = app::NewApp();
    // Addresses of this test program alone, so that test programs running side by side do not meet.
    std::string prefix = fmt::format("127.62.{}", ::getpid() % 250 + 1);
    std::unique_ptr<devsim::Lab> lab;
};

// A table row with these cells, however wide the columns are.
::testing::Matcher<std::string> hasRow(const std::vector<std::string>& cells) {
    // Builds a regex that starts at a line start, escapes regex metacharacters in each cell, joins
    // cells with one or more spaces and requires a newline after the last cell. For {"1.2", "ok"}
    // the pattern is "(^|\n)1\.2 +ok\n", so the last cell must end its row.
    std::string pattern = "(^|\n)";
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) pattern += " +";
        for (const char c : cells[i]) {
            if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
            pattern += c;
        }
    }
    return ::testing::ContainsRegex(pattern + "\n");
}

std::vector<std::string> column(const std::string& jsonList, const char* key) {
    std::vector<std::string> values;
    // at() throws when an item lacks the key, which fails the test instead of yielding a blank
    // value.
    for (const auto& item : nlohmann::json::parse(jsonList)) values.push_back(item.at(key).get<std::string>());
    return values;
}

TEST_F(UpdateAll, ADryRunPrintsThePlanAndTouchesNothing) {
    start(site());
    const Outcome text = run({"update-all", subnet(), "--dry-run"});
    EXPECT_EQ(text.status, exitOk) << text.err;
    EXPECT_THAT(text.out,
                hasRow({prefix + ".1", "Lumox", "lumox-001", "1.8.2 -> 1.9.0", lumoxRelease, "no", "planned"}));
    EXPECT_THAT(text.out, hasRow({prefix + ".3", "Halvo", "1.9.0 -> 2.0.3", halvoImage, "yes",
                                  "skipped: " + std::string(app::moveNotAllowed)}));
    // Hosts 1, 2 and 5 are planned; host 3 is skipped because its move needs --allow-move; host 4
    // is already on 1.9.0.
    EXPECT_THAT(text.out, HasSubstr("3 to update, 1 skipped; 1 up to date, 0 without a known release or version.\n"));

    const Outcome json = run({"update-all", subnet(), "--dry-run", "--json"});
    EXPECT_EQ(json.status, exitOk) << json.err;
    // The JSON plan leaves out the up-to-date host 4 but keeps the skipped host 3, in address
    // order.
    EXPECT_THAT(column(json.out, "ip"), ElementsAre(prefix + ".1", prefix + ".2", prefix + ".3", prefix + ".5"));
    EXPECT_THAT(column(json.out, "status"), ElementsAre("planned", "planned", "skipped", "planned"));
    EXPECT_THAT(column(json.out, "release"), ElementsAre(lumoxRelease, halvoTar, halvoImage, halvoBundle));
    EXPECT_EQ(nlohmann::json::parse(json.out).at(2).at("move"), true);

    // A dry run uploads to no device and never requests the release file.
    for (int host = 1; host <= 5; ++host) EXPECT_EQ(uploads(host), 0u) << host;
    EXPECT_EQ(server.requestCount("/Kolvia/Lumox/" + lumoxRelease), 0);
}

TEST_F(UpdateAll, WithoutATerminalItRefusesUnlessToldYesAndOnOneItAsks) {
    start(site());
    const Outcome refused = run({"update-all", subnet()});
    // Without a terminal the refusal is a usage error, while a declined question further down is a
    // failure; both messages carry the count of planned devices.
    EXPECT_EQ(refused.status, exitUsage);
    EXPECT_THAT(refused.err, HasSubstr("update-all: not asking without a terminal; add --yes to update 3 devices"));
    // A pipe that says yes, as a cron job's standard input might, is no person agreeing.
    std::istringstream piped("y\n");
    const Outcome fromPipe = run({"update-all", subnet()}, Terminal{.in = &piped, .interactive = false});
    EXPECT_EQ(fromPipe.status, exitUsage);
    EXPECT_THAT(fromPipe.err, HasSubstr("update-all: not asking without a terminal; add --yes to update 3 devices"));

    std::istringstream no("n\n");
    const Outcome declined = run({"update-all", subnet()}, Terminal{.in = &no, .interactive = true});
    EXPECT_EQ(declined.status, exitFailed);
    EXPECT_THAT(declined.err, HasSubstr("Update 3 devices? [y/N] Nothing was updated.\n"));
    for (int host = 1; host <= 5; ++host) EXPECT_EQ(uploads(host), 0u) << host;

    std::istringstream yes("y\n");
    const Outcome agreed = run({"update-all", subnet(), "--json"}, Terminal{.in = &yes, .interactive = true});
    EXPECT_EQ(agreed.status, exitOk) << agreed.err;
    // Host 3 stays skipped because --allow-move was not given.
    EXPECT_THAT(column(agreed.out, "status"), ElementsAre("updated", "updated", "skipped", "updated"));
}

TEST_F(UpdateAll, UpdatesThePlanWithOneDownloadPerReleaseAndSummarises) {
    start(site());
    // With --allow-move host 3 joins the plan, so four devices update two at a time. Each of the
    // four distinct releases must be fetched from the server exactly once.
    const Outcome got = run({"update-all", subnet(), "--yes", "--allow-move", "--jobs", "2"});
    EXPECT_EQ(got.status, exitOk) << got.err;
    // After a real run, the old and new versions are separate cells rather than the dry run's
    // single "old -> new" cell.
    EXPECT_THAT(got.out, hasRow({prefix + ".3", "Halvo", "1.9.0", "2.0.3", "updated"}));
    EXPECT_THAT(got.out, HasSubstr("4 updated.\n"));
    EXPECT_THAT(got.err, HasSubstr(prefix + ".5  updated\n")) << "one line per finished device";
    for (const int host : {1, 2, 3, 5}) EXPECT_EQ(uploads(host), 1u) << host;
    EXPECT_EQ(uploads(4), 0u);
    for (const auto& [dir, name] : {std::pair{"/Kolvia/Lumox/", lumoxRelease},
                                    {"/Kolvia/Halvo/", halvoTar},
                                    {"/Kolvia/Halvo/", halvoImage},
                                    {"/Kolvia/Halvo/", halvoBundle}}) {
        EXPECT_EQ(server.requestCount(dir + name), 1) << name;
    }
}

TEST_F(UpdateAll, AFailureStopsOnlyItsDeviceAndTheStatusIsOne) {
    auto devices = site();
    // devices[1] is host 2. The fault applies only to its /upload_update path, so the other
    // devices upload normally.
    devices[1].http_fault.kind = devsim::FaultKind::Error500;
    devices[1].http_fault.only = {"/upload_update"};
    start(devices);
    const Outcome got = run({"update-all", subnet(), "--yes"});
    EXPECT_EQ(got.status, exitFailed);
    EXPECT_THAT(got.out, hasRow({prefix + ".2", "Halvo", "1.8.0", "1.9.0",
                                 "failed: upload: 500 Internal Server Error: disk full"}));
    // Hosts 1 and 5 updated, host 2 failed and host 3 was skipped; any failure makes the exit
    // status exitFailed.
    EXPECT_THAT(got.out, HasSubstr("2 updated, 1 failed, 1 skipped.\n"));
    EXPECT_EQ(uploads(5), 1u);
}

TEST_F(UpdateAll, WithAWaitOnlyDevicesBackOnTheReleaseCount) {
    auto devices = site();
    for (auto& d : devices) {
        // Every device restarts 50 ms after its update and stays down 300 ms, except host 5, which
        // comes back on its old version.
        d.after_update = devsim::AfterUpdate::Restart;
        d.restart_delay = 50ms;
        d.restart_down = 300ms;
    }
    devices[4].after_update = devsim::AfterUpdate::RestartOld;
    start(devices);
    const Outcome got = run({"update-all", subnet(), "--yes", "--wait=5s", "--json"});
    EXPECT_EQ(got.status, exitFailed);
    // Under --wait a device is verified only when it returns on the release version, so host 5
    // fails and the error names the version it reported.
    EXPECT_THAT(column(got.out, "status"), ElementsAre("verified", "verified", "skipped", "failed"));
    EXPECT_EQ(column(got.out, "error").back(), "came back with version \"2.3.0\"");
}

TEST_F(UpdateAll, TheFirstCtrlCStartsNothingNewAndTheSecondCancels) {
    // One update at a time, each held by its device: the first Ctrl-C comes while the first one runs.
    auto devices = site();
    for (auto& d : devices) {
        d.http_fault.kind = devsim::FaultKind::Slow;
        d.http_fault.delay = 400ms;
        d.http_fault.only = {"/upload/upgrade", "/upload_update", "/upload_bundle"};
    }
    start(devices);
    const auto previousHandler = std::signal(SIGINT, SIG_IGN);
    // Returns a thread that waits up to 20 s for host 1 to record an upload, then raises SIGINT in
    // this process `times` times, 50 ms apart. times is captured by value because the thread
    // outlives the call.
    const auto interruptOnceUploading = [&](int times) {
        return std::jthread([&, times] {
            const auto giveUp = std::chrono::steady_clock::now() + 20s;
            while (uploads(1) == 0 && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(5ms);
            for (int i = 0; i < times; ++i) {
                ::kill(::getpid(), SIGINT);
                std::this_thread::sleep_for(50ms);
            }
        });
    };

    std::jthread once = interruptOnceUploading(1);
    // --jobs 1 runs updates one at a time, so the first Ctrl-C lands during host 1's slowed
    // upload. Host 1 still completes, and host 5 is reported as not started.
    const Outcome stopped = run({"update-all", subnet(), "--yes", "--jobs", "1"});
    once.join();
    EXPECT_EQ(stopped.status, exitFailed);
    EXPECT_THAT(stopped.err, HasSubstr("Ctrl-C: no further update starts"));
    EXPECT_THAT(stopped.out, hasRow({prefix + ".1", "Lumox", "lumox-001", "1.8.2", "1.9.0", "updated"}));
    EXPECT_THAT(stopped.out, hasRow({prefix + ".5", "Halvo", "2.3.0", "2.4.0", "skipped: not started: interrupted"}));

    // Back to 1.8.2 and held for good: the second Ctrl-C must end the wait.
    lab.reset();
    // A fresh lab brings host 1 back at 1.8.2, and the Silent fault keeps its update from
    // finishing. Only the second Ctrl-C can end the run, which must happen well inside the 15 s
    // bound.
    devices[0].http_fault.kind = devsim::FaultKind::Silent;
    start(devices);
    std::jthread twice = interruptOnceUploading(2);
    const auto began = std::chrono::steady_clock::now();
    const Outcome cancelled = run({"update-all", subnet(), "--yes", "--jobs", "1", "--json"});
    twice.join();
    std::signal(SIGINT, previousHandler);
    EXPECT_EQ(cancelled.status, exitFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
    EXPECT_THAT(cancelled.err, HasSubstr("Ctrl-C: cancelling the running updates."));
    // Host 1 is cancelled, host 3 keeps its move error, and hosts 2 and 5 never start.
    EXPECT_THAT(column(cancelled.out, "error"),
                ElementsAre("cancelled", "not started: interrupted", std::string(app::moveNotAllowed),
                            "not started: interrupted"));
}

TEST_F(UpdateAll, BadOptionsAreUsageErrorsBeforeAnythingIsScanned) {
    // Each case is rejected as a usage error before any lab exists: a --type value of lumox, job
    // counts 0 and 65, a non-number, an unparsable wait and a zero wait.
    const std::vector<std::vector<std::string>> cases = {
        {"--type", "lumox"}, {"--jobs", "0"}, {"--jobs", "65"}, {"--jobs", "two"}, {"--wait=soon"}, {"--wait=0s"},
    };
    for (const auto& extra : cases) {
        std::vector<std::string> args{"update-all", subnet()};
        args.insert(args.end(), extra.begin(), extra.end());
        const Outcome got = run(args);
        EXPECT_EQ(got.status, exitUsage) << extra.front();
        EXPECT_THAT(got.err, HasSubstr("update-all: ")) << extra.front();
    }
    // An out-of-range address passes the option checks and fails as a run, so the status is
    // exitFailed rather than exitUsage.
    EXPECT_EQ(run({"update-all", "300.1.2.0/24", "--dry-run"}).status, exitFailed);
}

TEST_F(UpdateAll, UpdateWithAWaitSucceedsOnlyWhenTheDeviceIsBackOnTheRelease) {
    // Host 1 restarts on the new version and is verified within 5 s. Host 2 vanishes after its
    // update, so the 600 ms wait runs out and nothing is reported verified.
    auto back = device(1, DeviceType::Lumox, "1.8.2");
    back.after_update = devsim::AfterUpdate::Restart;
    back.restart_delay = 50ms;
    back.restart_down = 300ms;
    auto lost = device(2, DeviceType::Lumox, "1.8.2");
    lost.after_update = devsim::AfterUpdate::Vanish;
    lost.restart_delay = 50ms;
    start({back, lost});

    const Outcome verified = run({"update", prefix + ".1", "Lumox", lumoxRelease, "--wait=5s"});
    EXPECT_EQ(verified.status, exitOk) << verified.err;
    EXPECT_THAT(verified.out, HasSubstr(prefix + ".1 is back with version 1.9.0: the update is verified.\n"));

    const Outcome timedOut = run({"update", prefix + ".2", "Lumox", lumoxRelease, "--wait=600ms"});
    EXPECT_EQ(timedOut.status, exitFailed);
    EXPECT_THAT(timedOut.err, HasSubstr(prefix + ".2: did not come back within 600 ms\n"));
    EXPECT_THAT(timedOut.out, Not(HasSubstr("verified")));
}

}  // namespace
}  // namespace kolvia::cli
