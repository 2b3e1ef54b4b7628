// Updates of many devices: the bound on updates at once, one download per release, failures that stop only
// their own device, the two stops, and the wait for each device to come back; against simulated devices and the
// loopback release server.
#include "app/fleet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "devices.h"
#include "releases/catalogue.h"
#include "server_env.h"
#include "tests/support/result_matchers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kolvia::app {
namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
namespace rs = releaseserver;

constexpr const char* lumoxDir = "/Kolvia/Lumox/";
// The one release file published for Lumox; its name carries version 1.9.0.
const std::string release = "Lumox_v1.9.0-x86-64.img.gz";

using Adjust = std::function<void(std::size_t index, devsim::DeviceConfig&)>;

// Every test starts from one Lumox release of 300,000 generated bytes with a correct checksum.
// server is shared through update_test::releaseServer(), so it is cleared first to drop files and
// counts left by earlier tests.
class FleetTest : public ::testing::Test {
protected:
    rs::ReleaseServer& server = update_test::releaseServer();

    FleetTest() {
        server.clear();
        server.addFile(lumoxDir,
                       rs::File{.name = release, .generatedSize = 300'000, .checksum = rs::Checksum::Correct});
    }

    // count Lumox devices on 1.0.0 at 127.61.<subnet>.1, .2, ..., all on one HTTP port as real devices are.
    void start(int subnet, std::size_t count, const Adjust& adjust = {}) {
        // Only the first device starts with port 0. The kernel picks its port, and every later
        // device reuses that port on its own 127.61.<subnet>.N address.
        for (std::size_t i = 0; i < count; ++i) {
            const std::string ip = fmt::format("127.61.{}.{}", subnet, i + 1);
            auto device = update_test::startDevice(devsim::DeviceType::Lumox, stores / ip, ip, port,
                                                   [&](devsim::DeviceConfig& c) {
                                                       if (adjust) adjust(i, c);
                                                   });
            ASSERT_TRUE(device);
            port = device->http_port();
            devices.push_back(std::move(device));
        }
        // Asks the catalogue, through the loopback server, for the latest Lumox release. Exactly
        // one is expected, and every entry gets it.
        const auto latest = releases::Latest(Context::background(), http::Client(), "Lumox");
        ASSERT_THAT(latest, test::IsOk());
        ASSERT_EQ(latest->size(), 1u);
        for (const auto& device : devices) {
            FleetEntry entry;
            // The reported version 1.0.0 matches what startDevice gives every device.
            entry.device = network::Device{
                .IP = device->ip(), .MAC = "", .Type = "Lumox", .Version = "1.0.0", .Hostname = "", .OSImage = ""};
            entry.release = latest->front();
            entries.push_back(std::move(entry));
        }
    }

    // Wraps the caller's progress callback. Under mu, it tracks which IPs are between their first
    // Sending report and Done, and peakSending keeps the largest count seen.
    FleetStats run(FleetRun& fleet, const FleetProgressFn& onProgress = {}) {
        return fleet.run(Context::background(), entries, [&](const FleetProgress& p) {
            {
                std::lock_guard lock(mu);
                if (p.stage == FleetStage::Sending && !sending.contains(p.ip)) {
                    sending.insert(p.ip);
                    peakSending = std::max(peakSending, sending.size());
                }
                if (p.stage == FleetStage::Done) sending.erase(p.ip);
            }
            if (onProgress) onProgress(p);
        });
    }

    // With verify unset there is no wait for devices to come back. Uploads use the one HTTP port
    // that all the devices share.
    FleetOptions options(std::size_t jobs) const {
        return FleetOptions{.jobs = jobs,
                            .verify = std::nullopt,
                            .upgrade = network::UpgradeOptions{.httpPort = port},
                            .downloadTimeLimit = 30s};
    }

    std::vector<FleetStatus> statuses() const {
        std::vector<FleetStatus> out;
        for (const auto& e : entries) out.push_back(e.status);
        return out;
    }
    std::size_t uploads() const {
        std::size_t n = 0;
        for (const auto& d : devices) n += d->uploads().size();
        return n;
    }

    test::TempDir cache;
    test::TempDir stores;
    // Drops HTTP settings from the environment and points CURL_CA_BUNDLE at server.caFile(), so
    // downloads from the loopback server are checked against that file.
    test::ScopedEnv env{[&] {
        auto changes = test::ScopedEnv::withoutHttpSettings();
        changes.emplace_back("CURL_CA_BUNDLE", server.caFile());
        return changes;
    }()};
    releases::Cache releaseCache{cache.path().string()};
    std::uint16_t port = 0;
    std::vector<std::unique_ptr<devsim::Device>> devices;
    std::vector<FleetEntry> entries;

    std::mutex mu;
    std::set<std::string> sending;
    std::size_t peakSending = 0;
};

// Only /upload/upgrade is slowed, so other requests to the device answer at once.
void slowUploads(devsim::DeviceConfig& c, std::chrono::milliseconds delay) {
    c.http_fault.kind = devsim::FaultKind::Slow;
    c.http_fault.delay = delay;
    c.http_fault.only = {"/upload/upgrade"};
}

TEST_F(FleetTest, AtMostJobsRunAndEachReleaseIsDownloadedOnce) {
    // Six uploads each held for 250 ms with jobs=2 are expected to overlap, so the peak reaches 2
    // and goes no higher.
    start(1, 6, [](std::size_t, devsim::DeviceConfig& c) { slowUploads(c, 250ms); });
    FleetRun fleet(releaseCache, options(2));
    const FleetStats stats = run(fleet);

    EXPECT_THAT(statuses(), Each(FleetStatus::Updated));
    EXPECT_EQ(peakSending, 2u) << "the devices never saw more than two uploads at once, and did see two";
    EXPECT_EQ(stats.peakRunning, 2u);
    // A single request and a single download serve all six devices.
    EXPECT_EQ(server.requestCount(std::string(lumoxDir) + release), 1);
    EXPECT_EQ(stats.downloads, 1u);
    for (const auto& device : devices) EXPECT_EQ(device->uploads().size(), 1u) << device->ip();
}

TEST_F(FleetTest, AFailedUpdateDoesNotStopTheOthers) {
    start(2, 4, [](std::size_t i, devsim::DeviceConfig& c) {
        // Only the device at index 1 fails its upload. The error text carries the device's 500
        // answer, including "disk full".
        if (i != 1) return;
        c.http_fault.kind = devsim::FaultKind::Error500;
        c.http_fault.only = {"/upload/upgrade"};
    });
    FleetRun fleet(releaseCache, options(4));
    run(fleet);
    EXPECT_THAT(statuses(),
                ElementsAre(FleetStatus::Updated, FleetStatus::Failed, FleetStatus::Updated, FleetStatus::Updated));
    EXPECT_EQ(entries[1].error, "upload: 500 Internal Server Error: disk full");
    EXPECT_EQ(countStatus(entries, FleetStatus::Updated), 3u);
}

TEST_F(FleetTest, AFailedDownloadFailsEveryDeviceThatNeedsItOnce) {
    struct Case {
        rs::File file;
        std::string message;
    };
    const std::string published = rs::sha256Hex(rs::File{.name = release, .data = "the release"});
    std::string wrong = published;
    // Flipping the first hex digit between '0' and '1' always yields a digest different from the
    // published one.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    const Case cases[] = {
        {rs::File{.name = release, .data = "the release", .fault = rs::FileFault::NotFound},
         "downloading " + release + ": HTTP 404 Not Found"},
        {rs::File{.name = release, .data = "the release", .checksum = rs::Checksum::Wrong},
         "release " + release + " failed its checksum: expected " + wrong + ", got " + published},
    };
    start(3, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        server.clear();
        server.addFile(lumoxDir, c.file);
        for (auto& entry : entries) {
            entry.status = FleetStatus::Planned;
            // 11 is the length of "the release". HasChecksum follows whether the file publishes a
            // checksum.
            entry.release.Size = 11;
            entry.release.HasChecksum = c.file.checksum != rs::Checksum::None;
        }
        FleetRun fleet(releaseCache, options(3));
        run(fleet);
        EXPECT_THAT(entries, Each(Field(&FleetEntry::error, c.message)));
        EXPECT_THAT(statuses(), Each(FleetStatus::Failed));
        // One request per case even with three devices: all three entries fail on that one
        // download, and nothing is uploaded.
        EXPECT_EQ(server.requestCount(std::string(lumoxDir) + release), 1);
        EXPECT_EQ(uploads(), 0u);
    }
}

TEST_F(FleetTest, StopStartingLetsTheRunningUpdateFinishAndStartsNoOther) {
    start(4, 3, [](std::size_t, devsim::DeviceConfig& c) { slowUploads(c, 300ms); });
    FleetRun fleet(releaseCache, options(1));
    run(fleet, [&](const FleetProgress& p) {
        // With jobs=1, stopStarting is called when the first device starts sending. That upload
        // finishes, and the other two stay Skipped with the notStarted error.
        if (p.stage == FleetStage::Sending) fleet.stopStarting();
    });
    EXPECT_THAT(statuses(), ElementsAre(FleetStatus::Updated, FleetStatus::Skipped, FleetStatus::Skipped));
    EXPECT_EQ(entries[1].error, notStarted);
    EXPECT_EQ(uploads(), 1u);
}

TEST_F(FleetTest, CancelEndsTheRunningUpdatesAtOnce) {
    // The devices hold the uploads without ever answering.
    start(5, 3, [](std::size_t, devsim::DeviceConfig& c) {
        c.http_fault.kind = devsim::FaultKind::Silent;
        c.http_fault.only = {"/upload/upgrade"};
    });
    FleetRun fleet(releaseCache, options(2));
    std::atomic<bool> cancelled = false;
    const auto started = std::chrono::steady_clock::now();
    // Waits, giving up after 20 s, until both jobs are in Sending. It waits 100 ms more and then
    // cancels. Both running entries end "cancelled", and the third never starts.
    std::jthread canceller([&] {
        const auto giveUp = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < giveUp) {
            {
                std::lock_guard lock(mu);
                if (sending.size() == 2) break;
            }
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(100ms);  // the uploads are under way
        fleet.cancel();
        cancelled = true;
    });
    run(fleet);
    canceller.join();
    EXPECT_TRUE(cancelled);
    // A cancel that did not end the silent uploads would keep run() waiting far past 15 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_THAT(statuses(), ElementsAre(FleetStatus::Failed, FleetStatus::Failed, FleetStatus::Skipped));
    EXPECT_EQ(entries[0].error, "cancelled");
    EXPECT_EQ(entries[2].error, notStarted);
}

TEST_F(FleetTest, WithAWaitEachDeviceMustComeBackWithItsRelease) {
    start(6, 3, [](std::size_t i, devsim::DeviceConfig& c) {
        // Devices 0 and 1 restart into the new release. Device 2 restarts on its old version, so
        // the verify step fails it with the version it reported.
        c.after_update = i == 2 ? devsim::AfterUpdate::RestartOld : devsim::AfterUpdate::Restart;
        c.restart_delay = 50ms;
        c.restart_down = 300ms;
    });
    FleetOptions withWait = options(3);
    // Polls start 20 ms after the update, then come every 40 ms, each request limited to 300 ms,
    // with 5 s allowed overall. That is enough to cover the 300 ms the device is down.
    withWait.verify = VerifyOptions{.firstPoll = 20ms, .interval = 40ms, .requestLimit = 300ms, .limit = 5s};
    FleetRun fleet(releaseCache, withWait);
    std::atomic<bool> sawVerifying = false;  // progress comes from every job's thread
    run(fleet, [&](const FleetProgress& p) {
        if (p.stage == FleetStage::Verifying) sawVerifying = true;
    });
    EXPECT_THAT(statuses(), ElementsAre(FleetStatus::Verified, FleetStatus::Verified, FleetStatus::Failed));
    EXPECT_EQ(entries[2].error, "came back with version \"1.0.0\"");
    EXPECT_TRUE(sawVerifying);
}

}  // namespace
}  // namespace kolvia::app
