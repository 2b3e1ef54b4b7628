// Updates a simulated Lumox device with a generated release of the given size through App::Update, and prints the
// time and the process's peak resident memory at the end of each stage. Both the download and the upload stream
// through fixed buffers, so the peak after a 1 GiB release should stay near the peak after the small warm-up.
// The release server and the device run in this process, so their memory is counted too.
//
//   update_bench [size in MiB, default 1024]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "app/app.h"
#include "core/events.h"
#include "devsim/device.h"
#include "release_server.h"
#include "releases/sources.h"

namespace {

namespace fs = std::filesystem;
namespace rs = kolvia::releaseserver;
using namespace kolvia;
using SteadyClock = std::chrono::steady_clock;

long peakRssKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;  // KiB on Linux
}

// Notes when the upload stage begins, which is when the download stage has ended.
class StageClock : public EventSink {
public:
    void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
        if (name != "update:progress") return;
        std::lock_guard lock(mu_);
        ++events_;
        if (payload.at("stage") == "upload" && !uploadStart_) {
            uploadStart_ = SteadyClock::now();
            peakAfterDownload_ = peakRssKiB();
        }
    }
    void reset() {
        std::lock_guard lock(mu_);
        uploadStart_.reset();
        events_ = 0;
    }
    std::optional<SteadyClock::time_point> uploadStart() const {
        std::lock_guard lock(mu_);
        return uploadStart_;
    }
    long peakAfterDownload() const {
        std::lock_guard lock(mu_);
        return peakAfterDownload_;
    }
    long events() const {
        std::lock_guard lock(mu_);
        return events_;
    }

private:
    mutable std::mutex mu_;
    std::optional<SteadyClock::time_point> uploadStart_;
    long peakAfterDownload_ = 0;
    long events_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    std::string dirTemplate = (fs::temp_directory_path() / "kolvia-update-bench-XXXXXX").string();
    if (::mkdtemp(dirTemplate.data()) == nullptr) return 1;
    const fs::path root = dirTemplate;
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);

    rs::ReleaseServer server;
    ::setenv("CURL_CA_BUNDLE", server.caFile().c_str(), 1);
    releases::setReleaseHostForTesting(server.host());

    devsim::DeviceConfig config;
    config.ip = "127.0.0.1";
    config.type = devsim::DeviceType::Lumox;
    config.ssh_port = 0;
    config.http_port = 0;
    config.store_dir = root / "device";
    devsim::fill_defaults(config);
    auto device = devsim::Device::start(config);
    if (!device) {
        std::printf("device: %s\n", device.error().c_str());
        return 1;
    }

    auto clock = std::make_shared<StageClock>();
    auto app = app::NewApp();
    app->startup(withEventSink(Context::background(), clock));
    app->setUpgradeOptions(network::UpgradeOptions{.httpPort = (*device)->http_port()});
    std::printf("peak RSS at start: %ld KiB\n", peakRssKiB());

    int status = 0;
    const std::int64_t sizes[] = {std::int64_t{4} << 20, mib << 20};
    for (int i = 0; i < 2 && status == 0; ++i) {
        const std::int64_t size = sizes[i];
        // A newer version each round, so that each round is the newest release and downloads afresh.
        const std::string name = "Lumox_v1.0." + std::to_string(i) + "-x86-64.img.gz";
        server.addFile("/Kolvia/Lumox/", rs::File{.name = name, .generatedSize = size});
        clock->reset();
        const auto start = SteadyClock::now();
        const Status updated = app->Update("127.0.0.1", "Lumox", name);
        const auto end = SteadyClock::now();
        if (!updated) {
            std::printf("%s: %s\n", name.c_str(), updated.error().message().c_str());
            status = 1;
            break;
        }
        const auto uploadStart = clock->uploadStart().value_or(end);
        const double download = std::chrono::duration<double>(uploadStart - start).count();
        const double upload = std::chrono::duration<double>(end - uploadStart).count();
        const double sizeMiB = static_cast<double>(size) / (1 << 20);
        std::printf(
            "%8.1f MiB: download %6.2f s (%7.1f MiB/s), peak RSS %ld KiB; upload %6.2f s (%7.1f MiB/s), "
            "peak RSS %ld KiB; %ld events\n",
            sizeMiB, download, sizeMiB / download, clock->peakAfterDownload(), upload, sizeMiB / upload, peakRssKiB(),
            clock->events());
        const auto uploads = (*device)->uploads();
        if (uploads.empty() || uploads.back().size != static_cast<std::uint64_t>(size)) {
            std::printf("the device did not receive all %lld bytes\n", static_cast<long long>(size));
            status = 1;
        }
    }
    (*device)->stop();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return status;
}
