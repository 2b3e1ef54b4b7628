// Proving an update against simulated devices that restart after it in each of their ways.
#include "app/verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "devices.h"
#include "network/upgrade.h"
#include "tests/support/result_matchers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kolvia::app {
namespace {

using namespace std::chrono_literals;
using devsim::AfterUpdate;
using test::ErrorIs;
using test::IsOk;

// The file name reads 1.9.0, and verify() asks the device for that same version after the update.
const std::string release = "Lumox_v1.9.0-x86-64.img.gz";

// The timings of a real wait, shrunk so that a restart of a few hundred milliseconds spans several polls.
VerifyOptions quick(std::chrono::milliseconds limit) {
    // With the device's 50 ms restart delay and 400 ms down time, polls come at 20, 60, 100 ms and
    // so on, so about ten of them fall while it is down. The 300 ms request limit also stays below
    // the 500 ms, the smallest limit any case uses.
    return VerifyOptions{.firstPoll = 20ms, .interval = 40ms, .requestLimit = 300ms, .limit = limit};
}

class VerifyTest : public ::testing::Test {
protected:
    // Each test gets its own release file in a fresh temp dir before updated() sends it. Its
    // content is only a short text.
    VerifyTest() { std::ofstream(files / release) << "a Lumox image"; }

    // A Lumox on 1.0.0 that has just been handed the release.
    std::unique_ptr<devsim::Device> updated(AfterUpdate after, bool applies = true) {
        // The device's port is read back afterwards through http_port(). Both the upgrade and
        // verify() are aimed at that port, not at a fixed one.
        auto device = update_test::startDevice(devsim::DeviceType::Lumox, stores.path(), "127.0.0.1", 0,
                                               [&](devsim::DeviceConfig& c) {
                                                   c.after_update = after;
                                                   c.apply_updates = applies;
                                                   c.restart_delay = 50ms;
                                                   c.restart_down = 400ms;
                                               });
        // A device that failed to start skips the upgrade. Each test then stops at its
        // ASSERT_TRUE.
        if (!device) return nullptr;
        const Status sent = network::Upgrade(Context::background(), "127.0.0.1", "Lumox", (files / release).string(),
                                             {}, network::UpgradeOptions{.httpPort = device->http_port()});
        // EXPECT rather than ASSERT, so the device is still returned and the test goes on to
        // report how verify() behaves.
        EXPECT_THAT(sent, IsOk());
        return device;
    }

    // The progress callback takes mu because sawItGoAway() reads the same vector under that lock.
    Status verify(const devsim::Device& device, std::chrono::milliseconds limit,
                  const Context& ctx = Context::background()) {
        return VerifyUpdate(ctx, "127.0.0.1", "Lumox", "1.9.0", device.http_port(), quick(limit),
                            [&](const VerifyProgress& p) {
                                std::lock_guard lock(mu);
                                progress.push_back(p);
                            });
    }

    // True when any progress report had wentAway set; false when no report came at all.
    bool sawItGoAway() {
        std::lock_guard lock(mu);
        return std::any_of(progress.begin(), progress.end(), [](const VerifyProgress& p) { return p.wentAway; });
    }

    // Declared first, so it is set up before the temp dirs and undone after them, covering every
    // call in a test.
    test::ScopedEnv env{test::ScopedEnv::withoutHttpSettings()};
    test::TempDir files;
    test::TempDir stores;
    std::mutex mu;
    std::vector<VerifyProgress> progress;
};

TEST_F(VerifyTest, ARestartIntoTheReleaseIsVerified) {
    auto device = updated(AfterUpdate::Restart);
    ASSERT_TRUE(device);
    // The device only switches to 1.9.0 when it restarts, after its 50 ms restart delay.
    EXPECT_EQ(device->version(), "1.0.0") << "the new version shows only after the restart";
    EXPECT_THAT(verify(*device, 5s), IsOk());
    EXPECT_TRUE(sawItGoAway());
    EXPECT_TRUE(device->reachable());
    EXPECT_EQ(device->version(), "1.9.0");
}

TEST_F(VerifyTest, ADeviceThatAlreadyRunsTheReleaseIsVerifiedAtOnce) {
    auto device = updated(AfterUpdate::Apply);
    ASSERT_TRUE(device);
    EXPECT_THAT(verify(*device, 5s), IsOk());
    // An Apply device never restarts, so no report may say it went away.
    EXPECT_FALSE(sawItGoAway());
}

TEST_F(VerifyTest, EachWayOfNotComingBackHasItsMessage) {
    struct Case {
        AfterUpdate after;
        bool applies;
        std::chrono::milliseconds limit;
        std::string message;
    };
    const Case cases[] = {
        {AfterUpdate::RestartOld, true, 5s, "came back with version \"1.0.0\""},
        {AfterUpdate::Vanish, true, 800ms, "did not come back within 800 ms"},
        // Never unreachable and still on the old version: it has not restarted at all.
        {AfterUpdate::Apply, false, 500ms, "did not come back within 500 ms: it still reports version \"1.0.0\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto device = updated(c.after, c.applies);
        ASSERT_TRUE(device);
        const auto started = std::chrono::steady_clock::now();
        const Status got = verify(*device, c.limit);
        // A success becomes the text "verified", which matches no case, so a wrong success shows
        // up plainly in the failure.
        EXPECT_EQ(got ? "verified" : got.error().message(), c.message);
        // Each failure must come within the case's limit plus 1 s of slack, for example under 1.8
        // s for the 800 ms case.
        EXPECT_LT(std::chrono::steady_clock::now() - started, c.limit + 1s);
    }
}

TEST_F(VerifyTest, CancellingEndsTheWaitAtOnce) {
    auto device = updated(AfterUpdate::Vanish);
    ASSERT_TRUE(device);
    auto [ctx, cancel] = withCancel(Context::background());
    // The jthread joins when the test ends, so cancel() is never called after ctx is gone.
    std::jthread canceller([cancel = cancel] {
        std::this_thread::sleep_for(200ms);
        cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    // The limit is one minute, but cancel() comes after 200 ms, so only the cancel can end the
    // wait within 2 s.
    EXPECT_THAT(verify(*device, 1min, ctx), ErrorIs(ErrorCode::Cancelled));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace
}  // namespace kolvia::app
