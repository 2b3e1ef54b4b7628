// The plan of an update of many devices: who is updated to what, who is skipped and why, and its JSON.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/fleet.h"

namespace kolvia::app {
namespace {

using ::testing::ElementsAre;

// Builds a Release with type, kind, version and file name set, and every other field left at its
// default.
releases::Release release(std::string type, std::string kind, std::string version, std::string name) {
    releases::Release r;
    r.Type = std::move(type);
    r.Kind = std::move(kind);
    r.Version = std::move(version);
    r.Name = std::move(name);
    return r;
}

// Builds a Device; osImage and hostname default to empty, which is where the empty hostname in the
// JSON expectation below comes from.
network::Device device(std::string ip, std::string type, std::string version, std::string osImage = "",
                       std::string hostname = "") {
    network::Device d;
    d.IP = std::move(ip);
    d.Type = std::move(type);
    d.Version = std::move(version);
    d.OSImage = std::move(osImage);
    d.Hostname = std::move(hostname);
    return d;
}

// Halvo has three releases of different kinds, and the expectations show which one each device
// gets: legacy 1.8.0 gets the tar, legacy 1.9.0 the halvoimg as a move, and ab 2.3.0 the raucb
// bundle.
const std::vector<releases::Release> newest = {
    release("Lumox", "lumox", "1.10.0", "Lumox_v1.10.0-x86-64.img.gz"),
    release("Halvo", "tar", "1.9.0", "kolvia-halvo-1.9.0-amd64.tar"),
    release("Halvo", "halvoimg", "2.0.3", "halvo-upgrade-to-2-2.0.3.halvoimg"),
    release("Halvo", "raucb", "2.4.0", "halvo_ab-2.4.0.raucb"),
};

// Six devices, each meeting a different case of the plan.
const std::vector<network::Device> site = {
    device("10.0.0.2", "Lumox", "1.9.12", "", "line-1"),  // behind
    device("10.0.0.3", "Lumox", "1.10.0"),                // up to date
    device("10.0.0.4", "Halvo", "1.8.0", "legacy"),       // behind the tar release
    device("10.0.0.5", "Halvo", "1.9.0", "legacy"),       // on it: the image move
    device("10.0.0.6", "Halvo", "2.3.0", "ab"),           // behind the bundle
    device("10.0.0.7", "Halvo", ""),                      // no version
};

// Flattens each entry to one line: IP, release file, status, a move marker if set, and an error in
// parentheses if not empty. Whole plans can then be compared with ElementsAre.
std::vector<std::string> summary(const FleetPlan& plan) {
    std::vector<std::string> out;
    for (const FleetEntry& e : plan.entries) {
        out.push_back(e.device.IP + " " + e.release.Name + " " + std::string(to_string(e.status)) +
                      (e.move ? " move" : "") + (e.error.empty() ? "" : " (" + e.error + ")"));
    }
    return out;
}

TEST(FleetPlan, OffersBecomeUpdatesAndImageMovesWaitForPermission) {
    const FleetPlan plan = planUpdates(site, newest, PlanOptions{});
    EXPECT_THAT(
        summary(plan),
        ElementsAre("10.0.0.2 Lumox_v1.10.0-x86-64.img.gz planned", "10.0.0.4 kolvia-halvo-1.9.0-amd64.tar planned",
                    "10.0.0.5 halvo-upgrade-to-2-2.0.3.halvoimg skipped move (" + std::string(moveNotAllowed) + ")",
                    "10.0.0.6 halvo_ab-2.4.0.raucb planned"));
    EXPECT_EQ(plan.upToDate, 1u);
    EXPECT_EQ(plan.unknown, 1u);

    // With allowMove the same device is planned and keeps its move marker; it is index 2 because
    // the entries follow the site's order.
    const FleetPlan moving = planUpdates(site, newest, PlanOptions{.type = std::nullopt, .allowMove = true});
    EXPECT_EQ(summary(moving)[2], "10.0.0.5 halvo-upgrade-to-2-2.0.3.halvoimg planned move");
}

TEST(FleetPlan, ATypeLimitsThePlanAndMissingReleasesPlanNothing) {
    // The type filter keeps only Lumox devices, so the versionless Halvo device is no longer
    // counted as unknown.
    const FleetPlan lumox = planUpdates(site, newest, PlanOptions{.type = "Lumox", .allowMove = false});
    EXPECT_THAT(summary(lumox), ElementsAre("10.0.0.2 Lumox_v1.10.0-x86-64.img.gz planned"));
    EXPECT_EQ(lumox.upToDate, 1u);
    EXPECT_EQ(lumox.unknown, 0u);

    // With no releases nothing can be offered, and every device, all six here, counts as unknown,
    // even those that have a version.
    const FleetPlan none = planUpdates(site, {}, PlanOptions{});
    EXPECT_TRUE(none.entries.empty());
    EXPECT_EQ(none.unknown, site.size());
}

TEST(FleetPlan, EntriesAsJsonInTheirFixedOrder) {
    // The second entry is edited after planning so that a failed status and an error appear in its
    // JSON.
    FleetPlan plan = planUpdates(site, newest, PlanOptions{});
    plan.entries[1].status = FleetStatus::Failed;
    plan.entries[1].error = "upload: 500 Internal Server Error: disk full";
    // Keys come in a fixed order, from and to hold the device and release versions, and an empty
    // hostname or error is still written.
    EXPECT_EQ(json::dump(toJson(plan.entries[0])),
              R"({"ip":"10.0.0.2","type":"Lumox","hostname":"line-1","from":"1.9.12","to":"1.10.0",)"
              R"("release":"Lumox_v1.10.0-x86-64.img.gz","move":false,"status":"planned","error":""})");
    EXPECT_EQ(json::dump(toJson(plan.entries[1])),
              R"({"ip":"10.0.0.4","type":"Halvo","hostname":"","from":"1.8.0","to":"1.9.0",)"
              R"("release":"kolvia-halvo-1.9.0-amd64.tar","move":false,"status":"failed",)"
              R"("error":"upload: 500 Internal Server Error: disk full"})");
    // For the third entry only the move flag is checked.
    EXPECT_EQ(toJson(plan.entries[2]).at("move"), true);
}

}  // namespace
}  // namespace kolvia::app
