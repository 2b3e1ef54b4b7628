/*
 * Orders address texts by parsing each into a family, 16 address bytes and an IPv6 zone, then
 * comparing those three in that order. Texts that fail to parse fall back to plain byte order, and
 * sortByIP applies this order to devices.
 */
#include "network/sort.h"

#include <algorithm>
#include <array>
#include <compare>
#include <optional>
#include <string>

#include "network/socket.h"

namespace kolvia::network {
namespace {

struct ParsedIP {
    int family = 0;  // 4 or 6
    std::array<unsigned char, 16> bytes{};
    std::string zone;
};

// IPv4 is tried first. For IPv6, the zone after '%' is split off before parsing because the byte
// parser rejects '%'. A trailing '%' with nothing after it makes the text no address.
std::optional<ParsedIP> parseIP(std::string_view text) {
    ParsedIP ip;
    std::string address(text);
    if (const auto v4 = ipv4Bytes(address)) {
        // IPv4 fills only the first 4 of the 16 bytes and the rest stay zero. The families differ
        // anyway, so these bytes never meet IPv6 bytes in a comparison.
        std::copy(v4->begin(), v4->end(), ip.bytes.begin());
        ip.family = 4;
        return ip;
    }
    if (const auto percent = address.find('%'); percent != std::string::npos) {
        ip.zone = address.substr(percent + 1);
        if (ip.zone.empty()) return std::nullopt;
        address.resize(percent);
    }
    if (const auto v6 = ipv6Bytes(address)) {
        std::copy(v6->begin(), v6->end(), ip.bytes.begin());
        ip.family = 6;
        return ip;
    }
    return std::nullopt;
}

}  // namespace

bool ipLess(std::string_view a, std::string_view b) {
    const auto left = parseIP(a);
    const auto right = parseIP(b);
    if (!left || !right) return a < b;
    if (left->family != right->family) return left->family < right->family;
    if (const auto order = left->bytes <=> right->bytes; order != 0) return order < 0;
    // The zone is compared only when the addresses are equal, so fe80::1%eth0 sorts before
    // fe80::1%eth1.
    return left->zone < right->zone;
}

void sortByIP(std::vector<Device>& devices) {
    // A merge sort stays within bounds even if a list ever mixed addresses and other texts, for which this order
    // is not transitive; std::sort would not.
    std::stable_sort(devices.begin(), devices.end(),
                     [](const Device& x, const Device& y) { return ipLess(x.IP, y.IP); });
}

}  // namespace kolvia::network
