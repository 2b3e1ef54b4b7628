#pragma once
// The application object: the operations the page calls, shared by every task that runs one of them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/verify.h"
#include "core/context.h"
#include "core/error.h"
#include "devices/interfaces.h"
#include "network/device.h"
#include "network/scan.h"
#include "network/upgrade.h"
#include "releases/cache.h"
#include "releases/release.h"

namespace kolvia::app {

inline constexpr std::string_view version = "1.10.0";

// The directory that release files are cached in (releases::releaseCacheDir). Only computed.
std::string releaseCacheDir();

// The payload of "update:progress": how far one stage of a device's update has come.
struct UpdateProgress {
    std::string IP;     // the device IP given to Update, unchanged
    std::string Stage;  // "download" or "upload"
    double Done = 0;    // completed fraction of the stage, from 0 to 1
};

// {"ip","stage","done"} in that order.
json::OrderedJson toJson(const UpdateProgress& progress);

class App {
public:
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Stores the application context; the shell calls it once before any operation runs.
    void startup(Context ctx);

    std::string Version() const;
    Result<std::vector<devices::InterfaceData>> Subnets() const;
    Status ValidateCIDR(std::string_view subnet) const;

    // Scans the subnet; a newer scan or CancelScan ends it early with the devices found so far and no error.
    Result<std::vector<network::Device>> Scan(std::string_view subnet);
    // Scans several subnets as one (see network::FindKolvias); the same rules for cancellation.
    Result<std::vector<network::Device>> Scan(std::span<const std::string> subnets);
    void CancelScan();

    // The newest releases of both device types, Lumox first; a type whose look-up fails is logged and left out.
    std::vector<releases::Release> LatestReleases();
    // Brings the device at ip to the release named releaseName, which must still be among the newest of
    // deviceType: download into the release cache, then upload. Reports "update:progress" for both stages.
    Status Update(std::string_view ip, std::string_view deviceType, std::string_view releaseName);

    // Ports and limits of the scans this App runs; tests point them at simulated devices.
    void setScanOptions(const network::ScanOptions& options) { scanOptions_ = options; }
    const network::ScanOptions& scanOptions() const { return scanOptions_; }
    // Port and limit of the uploads this App makes; tests point them at simulated devices.
    void setUpgradeOptions(const network::UpgradeOptions& options) { upgradeOptions_ = options; }

    const std::string& releaseDir() const { return releases_.Dir; }

    // After a successful Update: waits until the device at ip is back and reports version (the release's), for
    // at most limit; reports "verify:progress" {"ip","waited","limit"} (milliseconds) about once a second.
    // Errors: those of VerifyUpdate ("came back with version %q", "did not come back within ...").
    Status VerifyUpdate(std::string_view ip, std::string_view deviceType, std::string_view version,
                        std::chrono::milliseconds limit);
    // When the waits of VerifyUpdate poll; tests shorten them.
    void setVerifyOptions(const VerifyOptions& options) { verifyOptions_ = options; }
    const VerifyOptions& verifyOptions() const { return verifyOptions_; }

    // For updates of many devices, which share this App's cache, device port and context.
    releases::Cache& releaseCache() { return releases_; }
    const network::UpgradeOptions& upgradeOptions() const { return upgradeOptions_; }
    Context context() const { return ctx_.value_or(Context::background()); }

private:
    friend std::unique_ptr<App> NewApp();
    explicit App(std::string releaseDir) : releases_(std::move(releaseDir)) {}

    // Events go through the application context; emitting never holds mu.
    void emit(std::string_view event, const json::OrderedJson& payload) const;

    std::optional<Context> ctx_;
    std::mutex mu_;
    CancelFunc cancel_;               // of the scan started last; empty when none runs
    std::int64_t scanID_ = 0;         // scans started so far
    std::set<std::string> updating_;  // IPs whose update is running
    releases::Cache releases_;        // has a lock of its own, never taken while mu is held
    network::ScanOptions scanOptions_;
    network::UpgradeOptions upgradeOptions_;
    VerifyOptions verifyOptions_;
};

std::unique_ptr<App> NewApp();

}  // namespace kolvia::app
