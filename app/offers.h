#pragma once
// Which release, if any, a device is offered: the same rules as the page's Update column, so that the command
// line and the window never disagree about a device. A shared table of cases checks both.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/device.h"
#include "releases/release.h"

namespace kolvia::app {

// A version's leading three numbers as decimal digits without leading zeros ("0" for zero). Kept as digits so
// that any length compares exactly: a device may report numbers far beyond 64 bits.
struct VersionTriple {
    std::string major;
    std::string minor;
    std::string patch;
    bool operator==(const VersionTriple&) const = default;
};

// The triple at the start of text after white space around it is removed (the white space a script's trim()
// removes): "v2.0.1", "2.0.1-rc1" and "2.0.1.7" all give 2, 0, 1; "2.0", "dev" and "" give none.
std::optional<VersionTriple> parseVersion(std::string_view text);

// Negative, zero or positive: major first, then minor, then patch.
int compareVersions(const VersionTriple& a, const VersionTriple& b);

// True when the release's version reads as a triple greater than triple; an unreadable version is never newer.
bool isNewer(const releases::Release& release, const VersionTriple& triple);

// The first release in list order of that type and kind (exact comparisons), or nullptr.
const releases::Release* findRelease(const std::vector<releases::Release>& releases, std::string_view type,
                                     std::string_view kind);

// The move of an old Halvo to the A/B image, which replaces its operating system.
bool isImageMove(const releases::Release& release);

enum class Outcome {
    Offer,     // release is the one to install
    UpToDate,  // the newest release of the kind the device needs is not newer than the device
    Unknown,   // the device's version or the release it needs is missing: nothing can be said
};

struct Offer {
    Outcome outcome = Outcome::Unknown;
    std::optional<releases::Release> release;  // set for Outcome::Offer only
};

// The offer for one device among the newest releases. A Halvo below 2 on the old image is first brought to the
// newest tar release; only then is it offered the move to the A/B image, whatever that image's version.
Offer offerFor(const network::Device& device, const std::vector<releases::Release>& releases);

// The Update column's text: "Update to 1.10.0", "Move to Halvo 2.0.3", "Up to date", or "" when unknown.
std::string offerText(const Offer& offer);

}  // namespace kolvia::app
