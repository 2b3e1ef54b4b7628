// Downloads generated release files of growing size from the loopback release server through Cache::Download and
// prints the time and the process's peak resident memory after each. The body streams through a fixed buffer,
// so the peak after 1 GiB should match the peak after the small warm-up file.
//
//   releases_download_bench [size in MiB, default 1024]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/context.h"
#include "core/http/client.h"
#include "release_server.h"
#include "releases/cache.h"
#include "releases/sources.h"

namespace {

namespace fs = std::filesystem;
namespace rs = kolvia::releaseserver;
using namespace kolvia;

long peakRssKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;  // KiB on Linux
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    rs::ReleaseServer server;
    ::setenv("CURL_CA_BUNDLE", server.caFile().c_str(), 1);
    releases::setReleaseHostForTesting(server.host());

    std::string dirTemplate = (fs::temp_directory_path() / "kolvia-download-bench-XXXXXX").string();
    if (::mkdtemp(dirTemplate.data()) == nullptr) return 1;
    const fs::path root = dirTemplate;

    http::Client client(http::ClientOptions{.timeout = std::chrono::seconds(600)});
    releases::Cache cache((root / "releases").string());
    const Context ctx = Context::background();
    std::printf("peak RSS at start: %ld KiB\n", peakRssKiB());

    int status = 0;
    const std::int64_t sizes[] = {std::int64_t{4} << 20, std::int64_t{64} << 20, mib << 20};
    for (int i = 0; i < 3; ++i) {
        const std::int64_t size = sizes[i];
        const std::string name = "halvo_ab-1.0." + std::to_string(i) + ".raucb";
        server.addFile("/Kolvia/Halvo/", rs::File{.name = name, .generatedSize = size});
        const releases::Release release{
            .Type = "Halvo", .Kind = "raucb", .Version = "", .Name = name, .URL = "", .Size = size};
        long reports = 0;
        const auto start = std::chrono::steady_clock::now();
        const auto path = cache.Download(ctx, client, release, [&](double) { ++reports; });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!path) {
            std::printf("%s: %s\n", name.c_str(), path.error().message().c_str());
            status = 1;
            break;
        }
        std::printf("%8.1f MiB in %6.2f s (%7.1f MiB/s), %ld progress calls, peak RSS %ld KiB\n",
                    static_cast<double>(size) / (1 << 20), seconds, static_cast<double>(size) / (1 << 20) / seconds,
                    reports, peakRssKiB());
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return status;
}
