/*
 * Converts a SavedScan to and from a JSON document. toJson builds the document and saveScan writes
 * it through replaceFile as one line. loadScan reads at most maxBytes and hands the text to
 * parseSavedScan. That function parses under savedScanLimits and checks the format name and then
 * the version before it reads any other member, then fills the fields through readStrings and
 * readDevices. Failures are wrapped to name the source as no saved scan, except a newer format
 * version, which gets its own message.
 */
#include "cli/inventory_file.h"

#include <fmt/chrono.h>

#include <chrono>
#include <ctime>

#include "cli/atomic_file.h"

namespace kolvia::cli {
namespace {

// A missing or null member succeeds and leaves out as it was, so a file without "subnets" still
// loads; a present member must be a list holding only texts.
Status readStrings(const json::Json& document, std::string_view name, std::vector<std::string>& out) {
    const json::Json* list = json::member(document, name);
    if (list == nullptr || list->is_null()) return {};
    if (!list->is_array()) return fail("{} is {}, not a list", name, json::typeName(*list));
    for (const json::Json& item : *list) {
        if (!item.is_string()) return fail("{} holds {}, not only texts", name, json::typeName(item));
        out.push_back(item.get<std::string>());
    }
    return {};
}

// The first member whose json::read fails ends the device with that error.
Result<network::Device> readDevice(const json::Json& item) {
    if (!item.is_object()) return fail("it is {}, not an object", json::typeName(item));
    network::Device device;
    TRY(json::read(item, "ip", device.IP));
    TRY(json::read(item, "mac", device.MAC));
    TRY(json::read(item, "type", device.Type));
    TRY(json::read(item, "version", device.Version));
    TRY(json::read(item, "hostname", device.Hostname));
    TRY(json::read(item, "osImage", device.OSImage));
    return device;
}

// Unlike the subnets, the devices list is required. A failing item is wrapped with its 1-based
// position: the third item reports "device 3".
Status readDevices(const json::Json& document, std::vector<network::Device>& out) {
    const json::Json* list = json::member(document, "devices");
    if (list == nullptr || !list->is_array()) return fail("it holds no list of devices");
    out.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
        out.push_back(TRY_WRAP(readDevice((*list)[i]), "device {}", i + 1));
    }
    return {};
}

}  // namespace

json::OrderedJson toJson(const SavedScan& scan) {
    json::OrderedJson subnets = json::OrderedJson::array();
    for (const std::string& subnet : scan.subnets) subnets.push_back(subnet);
    return json::OrderedJson{
        {"format", savedScanFormat},
        {"formatVersion", savedScanFormatVersion},
        {"programVersion", scan.programVersion},
        {"scannedAt", scan.scannedAt},
        {"subnets", std::move(subnets)},
        {"devices", json::list(scan.devices)},
    };
}

// to_time_t drops the fraction of the second, and gmtime gives UTC, which the trailing Z marks.
std::string utcTimestampNow() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(now));
}

Status saveScan(const std::string& path, const SavedScan& scan) {
    // The trailing newline ends the file's single line.
    if (auto written = replaceFile(path, json::dump(toJson(scan)) + "\n"); !written) {
        return wrapf(written.error(), "saving the scan to {}", path);
    }
    return {};
}

Result<SavedScan> loadScan(const std::string& path, std::size_t maxBytes) {
    const std::string text = TRY_WRAP(readFileAtMost(path, maxBytes), "reading the saved scan");
    return parseSavedScan(text, path);
}

Result<SavedScan> parseSavedScan(std::string_view text, std::string_view source) {
    const auto notASavedScan = [source](const Error& why) {
        return wrapf(why, "{} is not a scan saved by kolvia-finder-cli scan --save", source);
    };
    auto document = json::parse(text, savedScanLimits);
    if (!document) return notASavedScan(document.error());

    std::string format;
    // The format name is checked first, so any other JSON file is refused as no saved scan before
    // its version is looked at.
    if (!json::read(*document, "format", format) || format != savedScanFormat) {
        return notASavedScan(Error(fmt::format("its \"format\" is not \"{}\"", savedScanFormat)));
    }
    std::int64_t version = 0;
    // A missing version, or one below 1, also counts as no saved scan.
    if (!json::read(*document, "formatVersion", version) || version < 1) {
        return notASavedScan(Error("it has no valid \"formatVersion\""));
    }
    // A newer version is not wrapped by notASavedScan, since the file is a saved scan that this
    // program cannot read: formatVersion 2 against savedScanFormatVersion 1 lands here.
    if (version > savedScanFormatVersion) {
        return fail(
            "{} was saved by a newer version of Kolvia Finder (scan format {}; this version reads format {} and "
            "older): compare it with that version, or update this one",
            source, version, savedScanFormatVersion);
    }

    SavedScan scan;
    // The lambda, called at once, lets TRY return early from it, so every member failure reaches
    // one place and gets the same wrap.
    if (auto read = [&]() -> Status {
            TRY(json::read(*document, "programVersion", scan.programVersion));
            TRY(json::read(*document, "scannedAt", scan.scannedAt));
            TRY(readStrings(*document, "subnets", scan.subnets));
            return readDevices(*document, scan.devices);
        }();
        !read) {
        return notASavedScan(read.error());
    }
    return scan;
}

}  // namespace kolvia::cli
