// The plan of an update of many devices, made with the page's offer rules.
#include "app/fleet.h"
#include "app/offers.h"

namespace kolvia::app {

// These are the lower-case names written to the "status" field of each entry's JSON.
std::string_view to_string(FleetStatus status) {
    switch (status) {
        case FleetStatus::Planned:
            return "planned";
        case FleetStatus::Skipped:
            return "skipped";
        case FleetStatus::Updated:
            return "updated";
        case FleetStatus::Verified:
            return "verified";
        case FleetStatus::Failed:
            return "failed";
    }
    // A value outside the enum's cases reads as failed.
    return "failed";
}

// "from" is the version the device reports and "to" is the version of the offered release, so an
// entry shows both sides of the update.
json::OrderedJson toJson(const FleetEntry& entry) {
    json::OrderedJson out = json::OrderedJson::object();
    out["ip"] = entry.device.IP;
    out["type"] = entry.device.Type;
    out["hostname"] = entry.device.Hostname;
    out["from"] = entry.device.Version;
    out["to"] = entry.release.Version;
    out["release"] = entry.release.Name;
    out["move"] = entry.move;
    out["status"] = to_string(entry.status);
    out["error"] = entry.error;
    return out;
}

FleetPlan planUpdates(const std::vector<network::Device>& devices, const std::vector<releases::Release>& releases,
                      const PlanOptions& options) {
    FleetPlan plan;
    for (const network::Device& device : devices) {
        // The type filter drops a device before it is counted, so upToDate and unknown count only
        // the devices that match.
        if (options.type && device.Type != *options.type) continue;
        const Offer offer = offerFor(device, releases);
        if (offer.outcome == Outcome::UpToDate) ++plan.upToDate;
        if (offer.outcome == Outcome::Unknown) ++plan.unknown;
        // Only offers become entries; up-to-date and unknown devices are just counted, and an
        // Offer without a release is neither counted nor planned.
        if (offer.outcome != Outcome::Offer || !offer.release) continue;

        FleetEntry entry;
        entry.device = device;
        entry.release = *offer.release;
        entry.move = isImageMove(*offer.release);
        // An image move stays in the plan as Skipped with its reason, so it is reported instead of
        // vanishing; FleetRun only runs Planned entries.
        if (entry.move && !options.allowMove) {
            entry.status = FleetStatus::Skipped;
            entry.error = std::string(moveNotAllowed);
        }
        // Entries follow the order of the devices passed in.
        plan.entries.push_back(std::move(entry));
    }
    return plan;
}

std::size_t countStatus(const std::vector<FleetEntry>& entries, FleetStatus status) {
    std::size_t count = 0;
    for (const FleetEntry& entry : entries) count += entry.status == status ? 1 : 0;
    return count;
}

}  // namespace kolvia::app
