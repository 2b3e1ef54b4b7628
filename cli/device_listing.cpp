/*
 * Turns scanned devices into rows of cells, printed as an aligned table or as CSV records, with an
 * update column from app::offerFor when the newest releases are known.
 */
#include "cli/device_listing.h"

#include <ostream>

#include "app/offers.h"
#include "cli/command.h"
#include "cli/csv.h"

namespace kolvia::cli {
namespace {

// Six cells from the device, plus the offer text as a seventh only when latest is given.
std::vector<std::string> deviceCells(const network::Device& d, const std::optional<Releases>& latest) {
    std::vector<std::string> cells{d.IP, d.Type, d.MAC, d.Version, d.Hostname, d.OSImage};
    if (latest) cells.push_back(app::offerText(app::offerFor(d, *latest)));
    return cells;
}

}  // namespace

void printDevices(std::ostream& out, const std::vector<network::Device>& devices,
                  const std::optional<Releases>& latest) {
    // An empty list gets a sentence here, while the CSV below still writes its header.
    if (devices.empty()) {
        out << "No devices found.\n";
        return;
    }
    std::vector<std::string> header{"IP", "TYPE", "MAC", "VERSION", "HOSTNAME", "IMAGE"};
    if (latest) header.emplace_back("UPDATE");
    std::vector<std::vector<std::string>> rows;
    rows.reserve(devices.size());
    for (const auto& d : devices) rows.push_back(deviceCells(d, latest));
    printTable(out, header, rows);
}

void printCsv(std::ostream& out, const std::vector<network::Device>& devices, const std::optional<Releases>& latest) {
    const std::vector<std::string> header{"ip", "type", "mac", "version", "hostname", "osImage", "update"};
    writeCsvRecord(out, header);
    for (const network::Device& d : devices) {
        std::vector<std::string> cells = deviceCells(d, latest);
        // Pads six cells to seven when latest is absent, so each record matches the header's
        // columns.
        cells.resize(header.size());
        writeCsvRecord(out, cells);
    }
}

}  // namespace kolvia::cli
