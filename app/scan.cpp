// Scan and CancelScan: one scan at a time, a newer one cancelling the older.
#include "network/scan.h"

#include "app/app.h"
#include "app/throttled.h"

namespace kolvia::app {

Result<std::vector<network::Device>> App::Scan(std::string_view subnet) {
    // The string is copied so that the one-element span points at a live std::string for the whole
    // of the nested Scan.
    const std::string one(subnet);
    return Scan(std::span(&one, 1));
}

Result<std::vector<network::Device>> App::Scan(std::span<const std::string> subnets) {
    auto [scanCtx, cancel] = withCancel(ctx_.value_or(Context::background()));
    std::int64_t id = 0;
    {
        std::lock_guard lock(mu_);
        // Cancelling the previous scan makes it return early with the devices it found, since a
        // Cancelled error is not reported.
        if (cancel_) cancel_();
        cancel_ = cancel;
        id = ++scanID_;
    }

    auto progress = throttled([this](double fraction) { emit("scan:progress", fraction); });
    network::ScanOutcome outcome = network::FindKolvias(scanCtx, subnets, progress, scanOptions_);

    {
        std::lock_guard lock(mu_);
        // This scan's own context is always cancelled to release it. cancel_ is cleared only if no
        // newer scan has replaced it, so a newer scan stays cancellable.
        cancel();
        if (scanID_ == id) cancel_ = CancelFunc();
    }
    // A cancellation returns the partial device list without an error; any other error discards
    // the devices.
    if (outcome.error && !is(*outcome.error, ErrorCode::Cancelled)) return std::unexpected(*outcome.error);
    return std::move(outcome.devices);
}

void App::CancelScan() {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
}

}  // namespace kolvia::app
