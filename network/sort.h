#pragma once
#include <string_view>
#include <vector>

#include "network/device.h"

namespace kolvia::network {

// Orders by address: IPv4 before IPv6, numerically within a family (192.168.1.9 before 192.168.1.10), equal IPv6
// addresses by zone; when either text is no address the two texts compare byte by byte.
bool ipLess(std::string_view a, std::string_view b);

// Sorts devices in place by ipLess of their IP.
void sortByIP(std::vector<Device>& devices);

}  // namespace kolvia::network
