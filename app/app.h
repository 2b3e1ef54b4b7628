#pragma once
// The application object: the operations the page calls, shared by every task that runs one of them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "devices/interfaces.h"
#include "network/device.h"
#include "network/scan.h"

namespace kolvia::app {

inline constexpr std::string_view version = "1.10.0";

// The directory that release files are cached in: the per-user cache directory (XDG_CACHE_HOME, else
// $HOME/.cache, else the temporary directory) joined with "Kolvia Finder" and "releases". Only computed.
std::string releaseCacheDir();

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
    void CancelScan();

    // Ports and limits of the scans this App runs; tests point them at simulated devices.
    void setScanOptions(const network::ScanOptions& options) { scanOptions_ = options; }

    const std::string& releaseDir() const { return releaseDir_; }

private:
    friend std::unique_ptr<App> NewApp();
    explicit App(std::string releaseDir) : releaseDir_(std::move(releaseDir)) {}

    // Events go through the application context; emitting never holds mu.
    void emit(std::string_view event, const json::OrderedJson& payload) const;

    std::optional<Context> ctx_;
    std::mutex mu_;
    CancelFunc cancel_;           // of the scan started last; empty when none runs
    std::int64_t scanID_ = 0;     // scans started so far
    std::set<std::string> updating_;
    network::ScanOptions scanOptions_;
    std::string releaseDir_;
};

std::unique_ptr<App> NewApp();

}  // namespace kolvia::app
