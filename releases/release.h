#pragma once
// One release file on the release server, as the page receives it.

#include <cstdint>
#include <string>

#include "core/json.h"

namespace kolvia::releases {

struct Release {
    std::string Type;       // device type the file is for: "Lumox" or "Halvo"
    std::string Kind;       // "lumox", "tar", "halvoimg" or "raucb"
    std::string Version;    // "major.minor.patch" without leading zeros
    std::string Name;       // the file name exactly as listed
    std::string URL;        // the kind's base followed by Name; only the page reads it
    std::int64_t Size = 0;  // bytes as listed; 0 when the listing gives none
    // The listing also holds Name + ".sha256", the published checksum; not sent to the page.
    bool HasChecksum = false;
    bool operator==(const Release&) const = default;
};

// {"type","kind","version","name","url","size"} in that order.
json::OrderedJson toJson(const Release& release);

}  // namespace kolvia::releases
