/*
 * Serialises a Device to JSON with six fixed keys in a set order, and prints that JSON so test
 * failures show each field.
 */
#include "network/device.h"

#include <ostream>

namespace kolvia::network {

json::OrderedJson toJson(const Device& device) {
    return {{"ip", device.IP},           {"mac", device.MAC},           {"type", device.Type},
            {"version", device.Version}, {"hostname", device.Hostname}, {"osImage", device.OSImage}};
}

void PrintTo(const Device& device, std::ostream* out) {
    *out << json::dump(toJson(device));
}

}  // namespace kolvia::network
