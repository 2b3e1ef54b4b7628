// LatestReleases and Update end to end: the loopback release server, the release cache and simulated devices,
// with the "update:progress" events the page would see.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "app/bindings.h"
#include "cli/command.h"
#include "core/log.h"
#include "devices.h"
#include "release_server.h"
#include "releases/sources.h"
#include "server_env.h"
#include "tests/support/result_matchers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kolvia::app {
namespace {

using namespace std::chrono_literals;
using devsim::DeviceType;
using test::ErrorMessage;
using test::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
namespace rs = releaseserver;

// Directories and names the shared server lists in SetUp. lumoxNew is the newer of the two Lumox
// images, and the fileSize files are the ones whose progress is checked.
constexpr const char* lumoxDir = "/Kolvia/Lumox/";
constexpr const char* halvoDir = "/Kolvia/Halvo/";
const std::string lumoxNew = "Lumox_v1.4.0-x86-64.img.gz";
const std::string lumoxOld = "Lumox_v1.3.9-x86-64.img.gz";
const std::string halvoTar = "kolvia-halvo-2.1.0-amd64.tar";
const std::string halvoImage = "halvo-upgrade-to-2-2.1.0.halvoimg";
constexpr std::int64_t fileSize = 3'000'000;

// One update:progress event: its stage name and its done fraction. The defaulted == lets matchers
// compare steps.
struct Step {
    std::string stage;
    double done;
    bool operator==(const Step&) const = default;
};

// Lets googletest print a Step as "download 0.5" in failure messages.
void PrintTo(const Step& step, std::ostream* os) {
    *os << step.stage << ' ' << step.done;
}

// Collects every emitted event with its name and payload under a mutex. Updates can emit from
// other threads, such as the std::async one in SameDeviceIsRefusedWhileAnotherProceeds, and
// readers copy or filter under the same lock.
class Recorder : public EventSink {
public:
    void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mu_);
        events_.emplace_back(std::string(name), payload);
    }
    // The "update:progress" steps for ip, in the order they were emitted.
    std::vector<Step> steps(const std::string& ip) const {
        std::lock_guard lock(mu_);
        std::vector<Step> steps;
        for (const auto& [name, payload] : events_) {
            // Events with other names or IPs are skipped. Fields are read with at(), so a progress
            // event lacking ip, stage or done throws.
            if (name != "update:progress" || payload.at("ip") != ip) continue;
            steps.push_back({payload.at("stage").get<std::string>(), payload.at("done").get<double>()});
        }
        return steps;
    }
    std::vector<std::pair<std::string, nlohmann::ordered_json>> all() const {
        std::lock_guard lock(mu_);
        return events_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

std::vector<Step> ofStage(const std::vector<Step>& steps, const std::string& stage) {
    std::vector<Step> picked;
    for (const Step& s : steps) {
        if (s.stage == stage) picked.push_back(s);
    }
    return picked;
}

// Download steps first, then upload steps; each stage starts at 0 and never goes back; download ends at 1.
void expectWellFormed(const std::vector<Step>& steps) {
    // At least three steps are needed: download 0, download 1 and upload 0. ASSERT returns only
    // from this helper, so the calling test keeps running after a failure here.
    ASSERT_GE(steps.size(), 3u);
    const auto firstUpload =
        std::find_if(steps.begin(), steps.end(), [](const Step& s) { return s.stage == "upload"; });
    ASSERT_NE(firstUpload, steps.end());
    // Splitting at the first upload step means any download step after an upload step fails this
    // check.
    EXPECT_TRUE(std::all_of(steps.begin(), firstUpload, [](const Step& s) { return s.stage == "download"; }));
    EXPECT_TRUE(std::all_of(firstUpload, steps.end(), [](const Step& s) { return s.stage == "upload"; }));
    EXPECT_EQ(steps.front(), (Step{"download", 0}));
    EXPECT_EQ(*std::prev(firstUpload), (Step{"download", 1}));
    EXPECT_EQ(*firstUpload, (Step{"upload", 0}));
    for (const std::string stage : {"download", "upload"}) {
        const auto picked = ofStage(steps, stage);
        // is_sorted with < accepts repeated values, so {0, 0, 1} passes while a drop from 0.6 to
        // 0.4 fails.
        EXPECT_TRUE(std::is_sorted(picked.begin(), picked.end(), [](const Step& a, const Step& b) {
            return a.done < b.done;
        })) << stage;
        // Upload must only stay at or below 1; unlike download, it is not required to reach 1.
        EXPECT_LE(picked.back().done, 1.0);
    }
}

class Update_ : public ::testing::Test {
protected:
    rs::ReleaseServer* server = &update_test::releaseServer();

    void SetUp() override {
        // All fixtures share the one program-wide server, so SetUp empties it and publishes two
        // Lumox and two Halvo files.
        server->clear();
        server->addFile(lumoxDir, rs::File{.name = lumoxOld, .generatedSize = 1000});
        server->addFile(lumoxDir, rs::File{.name = lumoxNew, .generatedSize = fileSize});
        server->addFile(halvoDir, rs::File{.name = halvoTar, .generatedSize = fileSize});
        server->addFile(halvoDir, rs::File{.name = halvoImage, .generatedSize = 5000});
        // The app is created in SetUp, after the members were initialised, so XDG_CACHE_HOME
        // already points at the temporary cache when it starts.
        app = NewApp();
        app->startup(withEventSink(Context::background(), events));
    }

    // Starts a simulated device at ip with its store under stores. Each started device resets the
    // app's upgrade HTTP port to its own, so two devices used together must share one port, as
    // SameDeviceIsRefusedWhileAnotherProceeds arranges.
    std::unique_ptr<devsim::Device> device(DeviceType type, const std::string& ip = "127.0.0.1", std::uint16_t port = 0,
                                           const std::function<void(devsim::DeviceConfig&)>& adjust = {}) {
        auto started = update_test::startDevice(type, stores.path() / ip, ip, port, adjust);
        if (started) app->setUpgradeOptions(network::UpgradeOptions{.httpPort = started->http_port()});
        return started;
    }

    int fileRequests(const std::string& dir, const std::string& name) const { return server->requestCount(dir + name); }

    test::TempDir cache;
    test::TempDir stores;
    test::ScopedEnv env{[&] {
        auto changes = test::ScopedEnv::withoutHttpSettings();
        // Same environment as the command-line tests: no inherited HTTP settings, the server's CA
        // for curl, and a per-test release cache.
        changes.emplace_back("CURL_CA_BUNDLE", server->caFile());
        changes.emplace_back("XDG_CACHE_HOME", cache.path().string());
        return changes;
    }()};
    std::shared_ptr<Recorder> events = std::make_shared<Recorder>();
    std::unique_ptr<App> app;
};

TEST_F(Update_, LumoxDownloadsThenUploadsWithProgress) {
    auto lumox = device(DeviceType::Lumox);
    ASSERT_TRUE(lumox);
    ASSERT_THAT(app->Update("127.0.0.1", "Lumox", lumoxNew), IsOk());

    expectWellFormed(events->steps("127.0.0.1"));
    const auto all = events->all();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().first, "update:progress");
    // Members in the order ip, stage, done.
    EXPECT_EQ(all.front().second, (nlohmann::ordered_json{{"ip", "127.0.0.1"}, {"stage", "download"}, {"done", 0.0}}));

    // The first Update on an empty cache stores the whole file under Kolvia Finder/releases and
    // uploads it once, with its own name as the form filename.
    EXPECT_EQ(std::filesystem::file_size(cache.path() / "Kolvia Finder" / "releases" / lumoxNew), fileSize);
    const auto uploads = lumox->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].size, static_cast<std::uint64_t>(fileSize));
    EXPECT_EQ(uploads[0].form_filename, lumoxNew);
    // After the upload the device reports 1.4.0, the version in lumoxNew.
    EXPECT_EQ(lumox->version(), "1.4.0");
}

TEST_F(Update_, HalvoArchiveIsStartedByOfflineUpdate) {
    auto halvo = device(DeviceType::Halvo);
    ASSERT_TRUE(halvo);
    ASSERT_THAT(app->Update("127.0.0.1", "Halvo", halvoTar), IsOk());
    expectWellFormed(events->steps("127.0.0.1"));
    // The tar is started by exactly one offlineUpdate call, whose only parameter is the tar's
    // name.
    ASSERT_EQ(halvo->rpc_calls().size(), 1u);
    EXPECT_EQ(halvo->rpc_calls()[0].method, "offlineUpdate");
    EXPECT_EQ(halvo->rpc_calls()[0].params, nlohmann::json{halvoTar});
    EXPECT_EQ(halvo->version(), "2.1.0");
}

TEST_F(Update_, CachedReleaseReportsDownloadZeroAndOneOnly) {
    auto lumox = device(DeviceType::Lumox);
    ASSERT_TRUE(lumox);
    ASSERT_THAT(app->Update("127.0.0.1", "Lumox", lumoxNew), IsOk());
    // before marks where the second run's events start, so the first run's steps are not checked
    // again.
    const std::size_t before = events->steps("127.0.0.1").size();

    ASSERT_THAT(app->Update("127.0.0.1", "Lumox", lumoxNew), IsOk());
    const auto steps = events->steps("127.0.0.1");
    const std::vector<Step> second(steps.begin() + static_cast<std::ptrdiff_t>(before), steps.end());
    expectWellFormed(second);
    // From the cache, download goes from 0 straight to 1 and the server still counts one request,
    // while the device receives a second upload.
    EXPECT_THAT(ofStage(second, "download"), ElementsAre(Step{"download", 0}, Step{"download", 1}));
    EXPECT_EQ(fileRequests(lumoxDir, lumoxNew), 1);
    EXPECT_EQ(lumox->uploads().size(), 2u);
}

TEST_F(Update_, StaleReleaseNameFailsBeforeAnyDownload) {
    auto lumox = device(DeviceType::Lumox);
    ASSERT_TRUE(lumox);
    // A name that is not the newest listed release is refused before any event, download or
    // upload.
    EXPECT_THAT(app->Update("127.0.0.1", "Lumox", lumoxOld),
                ErrorMessage(lumoxOld + " is no longer the newest release: scan again"));
    // A name must match exactly, byte for byte.
    EXPECT_THAT(app->Update("127.0.0.1", "Lumox", lumoxNew + " "),
                ErrorMessage(lumoxNew + "  is no longer the newest release: scan again"));
    // The refused calls emitted no event and reached neither the server nor the device.
    EXPECT_THAT(events->all(), IsEmpty());
    EXPECT_EQ(fileRequests(lumoxDir, lumoxOld), 0);
    EXPECT_EQ(fileRequests(lumoxDir, lumoxNew), 0);
    EXPECT_THAT(lumox->uploads(), IsEmpty());
}

TEST_F(Update_, FailuresPassOnAndLeaveTheDeviceFree) {
    auto lumox = device(DeviceType::Lumox, "127.0.0.1", 0, [](devsim::DeviceConfig& c) {
        c.http_fault.kind = devsim::FaultKind::Error500;
        c.http_fault.only = {"/upload/upgrade"};
    });
    ASSERT_TRUE(lumox);
    // Listing errors name the directory URL over https on the server's host.
    const std::string lumoxListing = "https://" + server->host() + lumoxDir;

    // An unknown device type fails while finding the release, before any progress event.
    EXPECT_THAT(app->Update("127.0.0.1", "Other", lumoxNew),
                ErrorMessage(R"(finding the latest release: no releases for device type "Other")"));

    // With the listing answering 404, the error names that URL. The fault is cleared again so the
    // later steps can list.
    server->setListingFault(lumoxDir, rs::ListingFault::NotFound);
    EXPECT_THAT(app->Update("127.0.0.1", "Lumox", lumoxNew),
                ErrorMessage("finding the latest release: " + lumoxListing + ": 404 Not Found"));
    server->setListingFault(lumoxDir, rs::ListingFault::None);
    EXPECT_THAT(events->all(), IsEmpty());

    // Adding 1.5.0 makes it the newest release, so the name check passes and the failure comes
    // from the file download, after only the download 0 step.
    server->addFile(lumoxDir,
                    rs::File{.name = "Lumox_v1.5.0-x86-64.img.gz", .data = "x", .fault = rs::FileFault::NotFound});
    EXPECT_THAT(app->Update("127.0.0.1", "Lumox", "Lumox_v1.5.0-x86-64.img.gz"),
                ErrorMessage("downloading Lumox_v1.5.0-x86-64.img.gz: HTTP 404 Not Found"));
    EXPECT_THAT(events->steps("127.0.0.1"), ElementsAre(Step{"download", 0}));

    // With lumoxNew published alone, the device's fault answers the upload with 500, yet the
    // downloaded file stays in the cache.
    server->clear();
    server->addFile(lumoxDir, rs::File{.name = lumoxNew, .generatedSize = fileSize});
    EXPECT_THAT(app->Update("127.0.0.1", "Lumox", lumoxNew),
                ErrorMessage("upload: 500 Internal Server Error: disk full"));
    EXPECT_TRUE(std::filesystem::exists(cache.path() / "Kolvia Finder" / "releases" / lumoxNew));
}

TEST_F(Update_, PublishedChecksumIsCheckedAndAMismatchUploadsNothing) {
    auto lumox = device(DeviceType::Lumox);
    ASSERT_TRUE(lumox);
    const std::string lumoxNext = "Lumox_v1.5.0-x86-64.img.gz";
    // The expected value is the real SHA-256 with its first hex digit changed to 0, or to 1 when
    // it already was 0.
    const rs::File wrong{.name = lumoxNext, .generatedSize = 4000, .checksum = rs::Checksum::Wrong};
    server->addFile(lumoxDir, wrong);
    std::string published = rs::sha256Hex(wrong);
    published[0] = published[0] == '0' ? '1' : '0';

    EXPECT_THAT(app->Update("127.0.0.1", "Lumox", lumoxNext),
                ErrorMessage("release " + lumoxNext + " failed its checksum: expected " + published + ", got " +
                             rs::sha256Hex(wrong)));
    // A mismatch leaves no file in the cache, and the update never reaches the upload stage.
    EXPECT_THAT(lumox->uploads(), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(cache.path() / "Kolvia Finder" / "releases" / lumoxNext));
    EXPECT_THAT(ofStage(events->steps("127.0.0.1"), "upload"), IsEmpty());

    server->clear();
    // With a correct checksum, the same name downloads and uploads normally.
    server->addFile(lumoxDir, rs::File{.name = lumoxNext, .generatedSize = 4000, .checksum = rs::Checksum::Correct});
    ASSERT_THAT(app->Update("127.0.0.1", "Lumox", lumoxNext), IsOk());
    EXPECT_EQ(lumox->uploads().size(), 1u);
}

TEST_F(Update_, SameDeviceIsRefusedWhileAnotherProceeds) {
    // The slow device holds its upload answer for 1.5 s, long enough for the checks below to run
    // while its update is still in progress.
    auto slow = device(DeviceType::Lumox, "127.0.0.2", 0, [](devsim::DeviceConfig& c) {
        c.http_fault.kind = devsim::FaultKind::Slow;
        c.http_fault.delay = 1500ms;
        c.http_fault.only = {"/upload/upgrade"};
    });
    ASSERT_TRUE(slow);
    // Sharing slow's HTTP port on another address keeps the single upgrade port valid for both
    // devices.
    auto other = device(DeviceType::Lumox, "127.0.0.3", slow->http_port());
    ASSERT_TRUE(other);

    auto first = std::async(std::launch::async, [&] { return app->Update("127.0.0.2", "Lumox", lumoxNew); });
    // Wait until the first update is in its upload stage, where the device holds its answer.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (ofStage(events->steps("127.0.0.2"), "upload").empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(ofStage(events->steps("127.0.0.2"), "upload").empty());

    const auto refusedAt = std::chrono::steady_clock::now();
    EXPECT_THAT(app->Update("127.0.0.2", "Lumox", lumoxNew), ErrorMessage("127.0.0.2 is already being updated"));
    // The refusal must be immediate, not a wait for the running update to end.
    EXPECT_LT(std::chrono::steady_clock::now() - refusedAt, 1s);
    EXPECT_THAT(app->Update("127.0.0.3", "Lumox", lumoxNew), IsOk());
    // This is checked after the second device finished: the first update still running shows the
    // other device did not queue behind it.
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the other device must not wait for the first";
    EXPECT_THAT(first.get(), IsOk());
    // Once it has ended, the same device can be updated again.
    EXPECT_THAT(app->Update("127.0.0.2", "Lumox", lumoxNew), IsOk());
    // The slow device saw two uploads, from the first update and the one after it ended; the
    // refused call added none.
    EXPECT_EQ(slow->uploads().size(), 2u);
    EXPECT_EQ(other->uploads().size(), 1u);
}

class LatestReleases_ : public Update_ {
protected:
    void SetUp() override {
        Update_::SetUp();
        // Log lines are captured with their first 20 characters dropped, and TearDown restores the
        // default output.
        setLogOutputForTesting([this](std::string_view line) {
            std::lock_guard lock(mu);
            lines.emplace_back(line.substr(20));  // without the date and time
        });
    }
    void TearDown() override { setLogOutputForTesting({}); }

    std::vector<std::string> names(const std::vector<releases::Release>& list) {
        std::vector<std::string> out;
        for (const auto& r : list) out.push_back(r.Name);
        return out;
    }

    std::mutex mu;
    std::vector<std::string> lines;
};

TEST_F(LatestReleases_, BothTypesInOrder) {
    // Lumox's newest comes first, then both Halvo files. The older Lumox image is left out, and a
    // full listing logs nothing.
    EXPECT_THAT(names(app->LatestReleases()), ElementsAre(lumoxNew, halvoTar, halvoImage));
    EXPECT_THAT(lines, IsEmpty());
}

TEST_F(LatestReleases_, FailedTypeIsLoggedAndLeftOut) {
    const std::string origin = "https://" + server->host();
    // A type whose listing fails is logged and left out, while the other type is still returned.
    server->setListingFault(halvoDir, rs::ListingFault::NotFound);
    EXPECT_THAT(names(app->LatestReleases()), ElementsAre(lumoxNew));
    EXPECT_THAT(lines, ElementsAre("latest Halvo releases: " + origin + halvoDir + ": 404 Not Found"));

    lines.clear();
    // With both listings failing, the result is empty and both failures are logged;
    // UnorderedElementsAre leaves their order open.
    server->setListingFault(lumoxDir, rs::ListingFault::NotArray);
    EXPECT_THAT(app->LatestReleases(), IsEmpty());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines, UnorderedElementsAre(::testing::StartsWith("latest Lumox releases: " + origin + lumoxDir +
                                                                  ": decoding listing: "),
                                            "latest Halvo releases: " + origin + halvoDir + ": 404 Not Found"));
    // The page still gets a list.
    const auto viaBridge = dispatch(*app, "main.App.LatestReleases", nlohmann::json::array());
    ASSERT_THAT(viaBridge, IsOk());
    EXPECT_EQ(viaBridge->dump(), "[]");
}

TEST_F(LatestReleases_, BridgeAndCommandLine) {
    auto lumox = device(DeviceType::Lumox);
    ASSERT_TRUE(lumox);
    const auto listed = dispatch(*app, "main.App.LatestReleases", nlohmann::json::array());
    ASSERT_THAT(listed, IsOk());
    ASSERT_EQ(listed->size(), 3u);
    // The bridge writes each release with type, kind, version, name, URL and size, in that order.
    EXPECT_EQ((*listed)[0].dump(), "{\"type\":\"Lumox\",\"kind\":\"lumox\",\"version\":\"1.4.0\",\"name\":\"" +
                                       lumoxNew + "\",\"url\":\"https://" + server->host() + lumoxDir + lumoxNew +
                                       "\",\"size\":" + std::to_string(fileSize) + "}");

    const auto updated = dispatch(*app, "main.App.Update", nlohmann::json{"127.0.0.1", "Lumox", lumoxNew});
    ASSERT_THAT(updated, IsOk());
    // A successful Update through the bridge returns JSON null.
    EXPECT_TRUE(updated->is_null());
    EXPECT_THAT(dispatch(*app, "main.App.Update", nlohmann::json{"127.0.0.1", "Lumox", lumoxOld}),
                ErrorMessage(lumoxOld + " is no longer the newest release: scan again"));

    std::ostringstream out, err;
    EXPECT_EQ(cli::run(*app, {"releases", "--json"}, out, err), cli::exitOk);
    // releases --json prints exactly the JSON the bridge returns, followed by a newline.
    EXPECT_EQ(out.str(), listed->dump() + "\n");
    out.str("");
    EXPECT_EQ(cli::run(*app, {"update", "127.0.0.1", "Lumox", lumoxNew}, out, err), cli::exitOk);
    EXPECT_THAT(out.str(), ::testing::HasSubstr(lumoxNew));
    out.str("");
    err.str("");
    EXPECT_EQ(cli::run(*app, {"update", "127.0.0.1", "Lumox", lumoxOld}, out, err), cli::exitFailed);
    EXPECT_THAT(err.str(), ::testing::HasSubstr(lumoxOld + " is no longer the newest release: scan again\n"));
    // A failed update writes only to the error stream.
    EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace kolvia::app
