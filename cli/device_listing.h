#pragma once
// The devices of a scan as the table a person reads and as the CSV a spreadsheet reads, each with the update
// the page would offer.

#include <iosfwd>
#include <optional>
#include <vector>

#include "network/device.h"
#include "releases/release.h"

namespace kolvia::cli {

using Releases = std::vector<releases::Release>;

// Columns IP, TYPE, MAC, VERSION, HOSTNAME, IMAGE, and UPDATE when the newest releases are known: the page's
// offer text ("Update to 1.10.0", "Move to Halvo 2.0.3", "Up to date" or empty).
void printDevices(std::ostream& out, const std::vector<network::Device>& devices,
                  const std::optional<Releases>& latest);

// A header row and one row per device: ip, type, mac, version, hostname, osImage, update. The update column is
// always there (empty without releases), so that a spreadsheet's columns do not move with --no-releases.
void printCsv(std::ostream& out, const std::vector<network::Device>& devices, const std::optional<Releases>& latest);

}  // namespace kolvia::cli
