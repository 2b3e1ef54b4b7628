#pragma once
// Subnet texts as the user types them ("192.168.1.0/24"): validation and expansion into every address.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kolvia::network {

// The most addresses a scan may cover: an IPv4 /16 (or an IPv6 /112).
inline constexpr std::size_t maxSubnetAddresses = 65536;

// Ok when text is a subnet the scan accepts; else "invalid CIDR format: '<text>'. Expected format is 'IP/Mask'
// (e.g., 192.168.0.0/24)" or the too-large message.
Status ValidateCIDR(std::string_view text);

// Every address of the subnet in ascending order, network and broadcast addresses included, as dotted IPv4 texts
// (also for IPv4-mapped input) or compressed IPv6 texts.
Result<std::vector<std::string>> ipsInSubnet(std::string_view text);

// The addresses of several subnets as one list: each subnet's in ascending order, the subnets in the order given,
// an address that an earlier subnet already holds left out. Every subnet is checked before any is expanded; the
// first invalid one fails the whole list with its own error.
Result<std::vector<std::string>> ipsInSubnets(std::span<const std::string> texts);

}  // namespace kolvia::network
