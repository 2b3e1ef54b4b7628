/*
 * Holds the fixed table of release kinds, each with its device type, server directory and
 * file-name pattern, and answers lookups over it: by kind, and by device type plus file name for
 * the version. The table is a function-local static built once. The host comes from the build
 * setting unless a test override, guarded by a mutex, is set.
 */
#include "releases/sources.h"

#include <fmt/format.h>

#include <mutex>

#ifndef KOLVIA_RELEASE_HOST
#error "KOLVIA_RELEASE_HOST must be defined by the build"
#endif

namespace kolvia::releases {
namespace {

struct Table {
    FilePattern lumox{R"(^Lumox_v(\d+)\.(\d+)\.(\d+)-x86-64\.img\.gz$)"};
    FilePattern tar{R"(^kolvia-halvo-(\d+)\.(\d+)\.(\d+)-amd64\.tar$)"};
    FilePattern halvoimg{R"(^halvo-upgrade-to-2-(\d+)\.(\d+)\.(\d+)\.halvoimg$)"};
    FilePattern raucb{R"(^halvo_ab-(\d+)\.(\d+)\.(\d+)\.raucb$)"};
    // Each Source points at a pattern of this same Table, and the entries follow the order of
    // kinds.
    std::array<Source, kinds.size()> sources{{
        {"lumox", "Lumox", "/Kolvia/Lumox/", &lumox},
        {"tar", "Halvo", "/Kolvia/Halvo/", &tar},
        {"halvoimg", "Halvo", "/Kolvia/Halvo/", &halvoimg},
        {"raucb", "Halvo", "/Kolvia/Halvo/", &raucb},
    }};
};

// Built on first use and never changed afterwards, so readers need no lock.
const Table& table() {
    // A function-local static is initialised once and thread-safely, on the first call.
    static const Table instance;
    return instance;
}

std::mutex hostMutex;
std::string& hostOverride() {
    // An empty string here means no override, so the build's host is used.
    static std::string host;
    return host;
}

}  // namespace

std::string Source::base() const {
    return "https://" + releaseHost() + std::string(path);
}

const Source* sourceOf(std::string_view kind) {
    for (const Source& source : table().sources) {
        if (source.kind == kind) return &source;
    }
    return nullptr;
}

std::optional<std::string> versionInName(std::string_view deviceType, std::string_view name) {
    for (const Source& source : table().sources) {
        // For "Halvo" the three kinds are tried in table order, tar, halvoimg and then raucb, and
        // the first match wins.
        if (source.devType != deviceType) continue;
        if (const auto numbers = source.file->match(name)) {
            // The numbers are printed as integers, so leading zeros drop:
            // "Lumox_v01.002.3-x86-64.img.gz" gives "1.2.3".
            return fmt::format("{}.{}.{}", (*numbers)[0], (*numbers)[1], (*numbers)[2]);
        }
    }
    return std::nullopt;
}

std::string releaseHost() {
    std::lock_guard lock(hostMutex);
    const std::string& host = hostOverride();
    // The host is returned by value, so a later test override cannot change a string a caller
    // already holds.
    return host.empty() ? std::string(KOLVIA_RELEASE_HOST) : host;
}

void setReleaseHostForTesting(std::string host) {
    std::lock_guard lock(hostMutex);
    hostOverride() = std::move(host);
}

}  // namespace kolvia::releases
