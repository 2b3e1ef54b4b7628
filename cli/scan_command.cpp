// scan: App::Scan from a terminal, over one or more subnets, with Ctrl-C as the page's Cancel; the devices as a
// table with the page's update offers, as JSON or as CSV; saved for later, or compared with a saved scan.
#include "cli/scan_command.h"

#include <fmt/ostream.h>
#include <fmt/ranges.h>

#include <future>
#include <optional>
#include <ostream>
#include <span>
#include <unordered_set>

#include "cli/device_listing.h"
#include "cli/interrupt.h"
#include "cli/inventory_file.h"
#include "cli/scan_diff.h"
#include "cli/subnet_scan.h"
#include "core/json.h"
#include "network/cidr.h"

namespace kolvia::cli {
namespace {

using network::Device;

constexpr std::string_view csvOption = "--csv";
constexpr std::string_view noReleasesOption = "--no-releases";
constexpr std::string_view saveOption = "--save";
constexpr std::string_view diffOption = "--diff";

// What the command prints on standard output.
enum class Output { Table, Json, Csv, Changes };

Output outputOf(const Invocation& call) {
    if (call.has(diffOption)) return Output::Changes;
    if (call.json) return Output::Json;
    if (call.has(csvOption)) return Output::Csv;
    return Output::Table;
}

// Only the table and the CSV show offers, and only they need the release server.
bool needsReleases(const Invocation& call) {
    const Output output = outputOf(call);
    return (output == Output::Table || output == Output::Csv) && !call.has(noReleasesOption);
}

// A device of the saved scan at an address this scan did not cover was not looked for: it is left out rather
// than reported as gone (it may still show as moved, if it was found elsewhere).
std::size_t dropUncovered(std::vector<Change>& changes, std::span<const std::string> subnets) {
    const auto ips = network::ipsInSubnets(subnets);
    if (!ips) return 0;
    const std::unordered_set<std::string> covered(ips->begin(), ips->end());
    return std::erase_if(changes, [&](const Change& change) {
        return change.kind == Change::Kind::Gone && !covered.contains(change.before->IP);
    });
}

void printDiff(Invocation& call, const SavedScan& previous, const SubnetScan& scan) {
    std::vector<Change> changes = diffScans(previous.devices, scan.devices);
    if (const std::size_t uncovered = dropUncovered(changes, call.args); uncovered > 0) {
        fmt::print(call.err, "Note: {} device(s) of the saved scan lie outside {} and were not compared.\n", uncovered,
                   fmt::join(call.args, " "));
    }
    if (scan.interrupted) fmt::print(call.err, "Note: devices that the stopped scan did not reach show as gone.\n");

    if (call.json) {
        json::OrderedJson list = json::OrderedJson::array();
        for (const Change& change : changes) list.push_back(toJson(change));
        call.out << json::dump(list) << '\n';
        return;
    }
    if (changes.empty()) {
        fmt::print(call.out, "No changes since the scan of {}.\n", previous.scannedAt);
        return;
    }
    fmt::print(call.out, "Changes since the scan of {}:\n", previous.scannedAt);
    printChanges(call.out, changes);
}

void printResult(Invocation& call, const SubnetScan& scan, const std::optional<Releases>& latest,
                 const std::optional<SavedScan>& previous) {
    switch (outputOf(call)) {
        case Output::Changes:
            printDiff(call, *previous, scan);
            break;
        case Output::Json:
            call.out << json::dump(json::list(scan.devices)) << '\n';
            break;
        case Output::Csv:
            printCsv(call.out, scan.devices, latest);
            break;
        case Output::Table:
            printDevices(call.out, scan.devices, latest);
            break;
    }
}

// The newest releases once the look-up is over; nullopt when none ran. A look-up that Ctrl-C stopped leaves the
// offers empty, and says so.
std::optional<Releases> lookupResult(Invocation& call, std::future<Result<Releases>> lookup,
                                     const CancelFunc& stopLookup) {
    if (!lookup.valid()) return std::nullopt;
    Result<Releases> latest = [&] {
        if (lookup.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return lookup.get();
        InterruptHandler interrupt(stopLookup);
        return lookup.get();
    }();
    if (latest) return std::move(*latest);
    call.err << "The release look-up was stopped; the UPDATE column is empty.\n";
    return Releases{};
}

// A stopped scan is not saved: it would replace a complete one, and a later --diff would report every device
// it missed as gone.
int save(Invocation& call, const SubnetScan& scan, std::string scannedAt) {
    const std::string path = call.value(saveOption);
    if (scan.interrupted) {
        fmt::print(call.err, "The scan was stopped before its end, so it was not saved to {}.\n", path);
        return exitFailed;
    }
    const SavedScan saved{call.app.Version(), std::move(scannedAt), call.args, scan.devices};
    if (auto written = saveScan(path, saved); !written) return reportFailure(call, written.error());
    return exitOk;
}

}  // namespace

const std::vector<Option>& scanOptions() {
    static const std::vector<Option> options{
        {csvOption, Option::Takes::Nothing, "", "print CSV: a header row and one row per device"},
        {noReleasesOption, Option::Takes::Nothing, "", "do not ask the release server (no update texts)"},
        {saveOption, Option::Takes::Value, "FILE", "save the scan to FILE (JSON) for a later --diff"},
        {diffOption, Option::Takes::Value, "FILE", "print what changed since the scan saved in FILE"},
    };
    return options;
}

int scanCommand(Invocation& call) {
    if (call.has(csvOption) && (call.json || call.has(diffOption))) {
        return usageError(call,
                          fmt::format("scan: {} cannot go with {}", csvOption, call.json ? "--json" : diffOption));
    }
    // Everything that can fail before the scan does, so that a long scan is not wasted on a typo.
    if (auto invalid = invalidSubnets(call.app, call.args); !invalid.empty()) return reportFailures(call, invalid);
    std::optional<SavedScan> previous;
    if (call.has(diffOption)) {
        auto loaded = loadScan(call.value(diffOption));
        if (!loaded) return reportFailure(call, loaded.error());
        previous = std::move(*loaded);
    }

    // The release look-up runs alongside the scan; it has its own deadline and logs its own failures. Ctrl-C stops
    // it with the scan, and also while the scan is over and only the look-up is still waited for.
    auto [lookupCtx, stopLookup] = withCancel(call.app.context());
    CancelOnExit stopLookupOnExit(stopLookup);
    std::future<Result<Releases>> lookup;
    if (needsReleases(call)) {
        lookup = std::async(std::launch::async, [&app = call.app, ctx = lookupCtx] { return app.LatestReleases(ctx); });
    }
    std::string scannedAt = utcTimestampNow();
    auto scan = scanSubnets(call, call.args, stopLookup);
    if (!scan) {
        stopLookup();
        return reportFailure(call, scan.error());
    }
    const std::optional<Releases> latest = lookupResult(call, std::move(lookup), stopLookup);

    if (scan->interrupted) call.err << "Scan cancelled; the devices found until then:\n";
    printResult(call, *scan, latest, previous);
    if (call.has(saveOption)) return save(call, *scan, std::move(scannedAt));
    return exitOk;
}

}  // namespace kolvia::cli
