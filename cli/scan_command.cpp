// scan: App::Scan from a terminal, over one or more subnets, with Ctrl-C as the page's Cancel.
#include "cli/scan_command.h"

#include <ostream>

#include "cli/subnet_scan.h"
#include "core/json.h"

namespace kolvia::cli {
namespace {

void printDevices(std::ostream& out, const std::vector<network::Device>& devices) {
    if (devices.empty()) {
        out << "No devices found.\n";
        return;
    }
    std::vector<std::vector<std::string>> rows;
    rows.reserve(devices.size());
    for (const auto& d : devices) rows.push_back({d.IP, d.Type, d.MAC, d.Version, d.Hostname, d.OSImage});
    printTable(out, {"IP", "TYPE", "MAC", "VERSION", "HOSTNAME", "IMAGE"}, rows);
}

}  // namespace

int scanCommand(Invocation& call) {
    auto scan = scanSubnets(call, call.args);
    if (!scan) return reportFailure(call, scan.error());
    if (scan->interrupted) call.err << "Scan cancelled; the devices found until then:\n";
    if (call.json) {
        call.out << json::dump(json::list(scan->devices)) << '\n';
    } else {
        printDevices(call.out, scan->devices);
    }
    return exitOk;
}

}  // namespace kolvia::cli
