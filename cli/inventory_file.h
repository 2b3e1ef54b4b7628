#pragma once
// A scan saved with `scan --save FILE`, read back by `scan --diff FILE`: a JSON document that names its own
// format and version, so that a later program can read it and an older one can refuse it clearly.
//
//   {"format":"kolvia-finder-scan","formatVersion":1,"programVersion":"1.10.0",
//    "scannedAt":"2026-12-17T09:05:03Z","subnets":["192.168.1.0/24"],"devices":[{"ip":...}, ...]}

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "network/device.h"

namespace kolvia::cli {

inline constexpr std::string_view savedScanFormat = "kolvia-finder-scan";
// Raise it when a change would make an older program misread a file; adding members does not need it.
inline constexpr std::int64_t savedScanFormatVersion = 1;

// A saved file is read back as outside input (it may have been edited, cut short or swapped): these bound what
// reading it may cost. A device takes about 150 bytes in the file, 7 values and 1 KiB once parsed, so the bounds
// hold a few hundred thousand devices, far more than any site has; the format nests 3 levels.
inline constexpr std::size_t savedScanMaxBytes = 32u << 20;
inline constexpr json::Limits savedScanLimits{.maxDepth = 16, .maxValues = 2'000'000, .maxBytes = 512u << 20};

struct SavedScan {
    std::string programVersion;
    std::string scannedAt;  // when the scan started, UTC: "2026-12-17T09:05:03Z"
    std::vector<std::string> subnets;
    std::vector<network::Device> devices;
    bool operator==(const SavedScan&) const = default;
};

json::OrderedJson toJson(const SavedScan& scan);

// "2026-12-17T09:05:03Z" for now.
std::string utcTimestampNow();

// Writes the scan to path as one compact JSON line, replacing any earlier file whole (never half written).
Status saveScan(const std::string& path, const SavedScan& scan);

// Reads a file written by saveScan. Refuses, naming the file: one that is no saved scan, one of a newer format
// version, one larger than maxBytes or beyond savedScanLimits.
Result<SavedScan> loadScan(const std::string& path, std::size_t maxBytes = savedScanMaxBytes);

// The checks of loadScan on text already read; source names it in messages.
Result<SavedScan> parseSavedScan(std::string_view text, std::string_view source);

}  // namespace kolvia::cli
