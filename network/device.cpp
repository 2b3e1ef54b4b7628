#include "network/device.h"

namespace kolvia::network {

json::OrderedJson toJson(const Device& device) {
    return {{"ip", device.IP},           {"mac", device.MAC},           {"type", device.Type},
            {"version", device.Version}, {"hostname", device.Hostname}, {"osImage", device.OSImage}};
}

}  // namespace kolvia::network
