// Subnet texts as a user types or pastes them. Beyond not crashing: validation and expansion agree, the expansion
// is a power-of-two block within the scan's limit, and its first and last addresses read back as themselves.
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

#include "network/cidr.h"
#include "tests/fuzz/check.h"

namespace {

using kolvia::network::ipsInSubnet;
using kolvia::network::maxSubnetAddresses;
using kolvia::network::ValidateCIDR;

// One address as a subnet of its own width gives back exactly that address.
void checkReadsBack(const std::string& address) {
    const bool ipv6 = address.find(':') != std::string::npos;
    const auto alone = ipsInSubnet(address + (ipv6 ? "/128" : "/32"));
    FUZZ_CHECK(alone.has_value() && alone->size() == 1 && alone->front() == address);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto valid = ValidateCIDR(text);
    const auto addresses = ipsInSubnet(text);
    FUZZ_CHECK(valid.has_value() == addresses.has_value());
    if (!addresses) return 0;
    FUZZ_CHECK(!addresses->empty() && addresses->size() <= maxSubnetAddresses &&
               std::has_single_bit(addresses->size()));
    checkReadsBack(addresses->front());
    checkReadsBack(addresses->back());
    return 0;
}
