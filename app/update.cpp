// LatestReleases and Update: the newest releases for the page's offers, and one device brought to one of them.
#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "app/app.h"
#include "app/throttled.h"
#include "core/log.h"
#include "network/upgrade.h"
#include "releases/catalogue.h"

namespace kolvia::app {
namespace {

// Both kinds of look-up must answer within this; the download and the upload have limits of their own.
constexpr std::chrono::seconds lookupDeadline{10};
// The timeout of the client that downloads a release in Update.
constexpr std::chrono::seconds downloadTimeLimit{600};

// LatestReleases runs one concurrent look-up per entry and merges the results in this order.
constexpr std::array<std::string_view, 2> deviceTypes{"Lumox", "Halvo"};

}  // namespace

json::OrderedJson toJson(const UpdateProgress& progress) {
    return json::OrderedJson{{"ip", progress.IP}, {"stage", progress.Stage}, {"done", progress.Done}};
}

// Any error becomes an empty list.
std::vector<releases::Release> App::LatestReleases() {
    // The application context never ends, so neither does this look-up before its deadline.
    return LatestReleases(context()).value_or(std::vector<releases::Release>{});
}

Result<std::vector<releases::Release>> App::LatestReleases(const Context& ctx) {
    // All look-ups share one deadline of lookupDeadline from now. cancelOnExit releases it on
    // every return.
    auto [lookupCtx, cancel] = withTimeout(ctx, lookupDeadline);
    CancelOnExit cancelOnExit(cancel);
    const http::Client client;

    // Each thread writes only its own slot, so the slots need no lock. A failed look-up leaves its
    // slot empty.
    std::array<std::vector<releases::Release>, deviceTypes.size()> slots;
    std::atomic<bool> stopped = false;
    {
        // The threads capture locals by reference. Destroying the array at the end of the block
        // joins them before slots or stopped are read.
        std::array<std::jthread, deviceTypes.size()> lookups;
        for (std::size_t i = 0; i < deviceTypes.size(); ++i) {
            lookups[i] = std::jthread([&, i] {
                auto latest = releases::Latest(lookupCtx, client, deviceTypes[i]);
                if (latest) {
                    slots[i] = std::move(*latest);
                } else if (ctx.err()) {
                    // The caller stopped it and knows; anything else only this line tells.
                    stopped = true;
                } else {
                    // Failures that did not come from the caller's ctx, such as the look-up's own
                    // deadline running out, are only logged. The other types' releases are still
                    // returned.
                    logf("latest {} releases: {}", deviceTypes[i], latest.error());
                }
            });
        }
    }  // the threads join here

    // stopped is set only when the caller's ctx itself has ended, so only that case fails the
    // whole call.
    if (stopped) return fail(ctx.err().value_or(Error::cancelled()));
    std::vector<releases::Release> all;
    // For example, 2 Lumox and 1 Halvo release give 3 entries, the Lumox ones first.
    for (auto& slot : slots) all.insert(all.end(), slot.begin(), slot.end());
    return all;
}

// Only one update per IP runs at a time. A second concurrent call for the same IP fails at once.
Status App::Update(std::string_view ip, std::string_view deviceType, std::string_view releaseName) {
    const std::string device(ip);
    {
        std::lock_guard lock(mu_);
        if (updating_.contains(device)) return fail("{} is already being updated", device);
        updating_.insert(device);
    }
    // Whatever the outcome, the device can be updated again once this returns.
    struct LeaveUpdating {
        App& app;
        // Refers to the local device string. It was declared before the guard, so it outlives the
        // guard's destructor.
        const std::string& device;
        ~LeaveUpdating() {
            std::lock_guard lock(app.mu_);
            app.updating_.erase(device);
        }
    } leaveUpdating{*this, device};

    // Falls back to the background context when ctx_ is unset.
    const Context appCtx = ctx_.value_or(Context::background());
    // The look-up runs in an immediately invoked lambda, so its deadline covers only the look-up,
    // not the download or the upload. releaseName must match a release that is still among the
    // latest for deviceType, exactly by name.
    const releases::Release release = TRY(([&]() -> Result<releases::Release> {
        auto [lookupCtx, cancel] = withTimeout(appCtx, lookupDeadline);
        CancelOnExit cancelOnExit(cancel);
        const auto latest =
            TRY_WRAP(releases::Latest(lookupCtx, http::Client(), deviceType), "finding the latest release");
        for (const auto& candidate : latest) {
            if (candidate.Name == releaseName) return candidate;
        }
        return fail("{} is no longer the newest release: scan again", releaseName);
    })());

    // Each stage gets its own throttle, so a new stage's first call passes whatever the previous
    // stage sent just before.
    const auto stage = [this, &device](std::string_view name) {
        return throttled([this, &device, name = std::string(name)](double fraction) {
            emit("update:progress", toJson(UpdateProgress{.IP = device, .Stage = name, .Done = fraction}));
        });
    };

    const Progress download = stage("download");
    // A throttle always passes the first call and any call with 1. The explicit 0 and 1 therefore
    // always tell the page when the download starts and ends.
    download(0);
    const http::Client downloadClient(http::ClientOptions{.timeout = downloadTimeLimit});
    // On failure TRY returns the error, and leaveUpdating still frees the device.
    const std::string path = TRY(releases_.Download(appCtx, downloadClient, release, download));
    download(1);

    const Progress upload = stage("upload");
    upload(0);
    return network::Upgrade(appCtx, ip, deviceType, path, upload, upgradeOptions_);
}

Status App::VerifyUpdate(std::string_view ip, std::string_view deviceType, std::string_view version,
                         std::chrono::milliseconds limit) {
    // The stored options are copied and only the limit is replaced for this call.
    VerifyOptions options = verifyOptions_;
    options.limit = limit;
    return app::VerifyUpdate(
        context(), ip, deviceType, version, upgradeOptions_.httpPort, options, [&](const VerifyProgress& progress) {
            emit("verify:progress",
                 json::OrderedJson{{"ip", ip}, {"waited", progress.waited.count()}, {"limit", progress.limit.count()}});
        });
}

}  // namespace kolvia::app
