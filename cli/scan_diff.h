#pragma once
// What changed between two scans. A device is known by its MAC address, not by its address, so that one that
// got a new address from DHCP is "moved", not gone and added; a device whose MAC is unknown is known by its IP.

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "network/device.h"

namespace kolvia::cli {

struct Change {
    enum class Kind {
        Added,    // in the new scan only
        Gone,     // in the old scan only
        Moved,    // the same device at another IP
        Changed,  // the same device with another version, hostname, image flavour, type or MAC
    };
    Kind kind = Kind::Added;
    std::optional<network::Device> before;  // absent for Added
    std::optional<network::Device> after;   // absent for Gone
    // The JSON keys of the fields that differ: "ip" for Moved; "version", "hostname", "osImage", "type", "mac"
    // for Changed (in that order).
    std::vector<std::string> fields;

    // The device's address now, or its last one when it is gone.
    const std::string& ip() const { return after ? after->IP : before->IP; }
};

// Every difference between the two lists, ordered by address; a device that moved and changed gives a Moved
// and a Changed entry, in that order. Several devices with one MAC (cloned or misconfigured units) are paired up
// by address first, then in address order, so that none is lost.
std::vector<Change> diffScans(std::vector<network::Device> before, std::vector<network::Device> after);

// {"change":"moved","ip":...,"fields":["ip"],"before":{device},"after":{device}}; before or after is null for a
// device added or gone.
json::OrderedJson toJson(const Change& change);

// One line per change under a header, for a terminal.
void printChanges(std::ostream& out, const std::vector<Change>& changes);

}  // namespace kolvia::cli
