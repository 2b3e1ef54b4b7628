#pragma once
#include <iosfwd>
#include <string>

#include "core/json.h"

namespace kolvia::network {

// One device found by a scan. Every field is text; a query that failed leaves its field empty.
struct Device {
    std::string IP;
    std::string MAC;
    std::string Type;  // "Lumox" or "Halvo"
    std::string Version;
    std::string Hostname;  // Lumox only
    std::string OSImage;   // Halvo only: the image flavour
    bool operator==(const Device&) const = default;
};

json::OrderedJson toJson(const Device& device);

// GoogleTest prints a Device with this (found by argument-dependent lookup), so a failed comparison shows rows.
void PrintTo(const Device& device, std::ostream* out);

}  // namespace kolvia::network
