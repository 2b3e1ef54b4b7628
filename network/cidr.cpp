#include "network/cidr.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include "network/socket.h"

namespace kolvia::network {
namespace {

// A parsed subnet: the address as 16 bytes (IPv4 in the IPv4-mapped form) and the prefix length counted over
// the 32 or 128 bits of the address family the text was written in.
struct Subnet {
    std::array<std::uint8_t, 16> address{};
    bool ipv4 = false;  // written as a dotted IPv4 address (not as IPv6, mapped or not)
    int prefix = 0;
};

constexpr std::array<std::uint8_t, 12> v4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Dotted decimal with exactly four fields of 0..255; a field with a leading zero is refused.
std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view text) {
    std::array<std::uint8_t, 4> bytes{};
    for (int field = 0; field < 4; ++field) {
        if (field > 0) {
            if (text.empty() || text.front() != '.') return std::nullopt;
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') ++digits;
        if (digits == 0 || digits > 3 || (digits > 1 && text.front() == '0')) return std::nullopt;
        unsigned value = 0;
        std::from_chars(text.data(), text.data() + digits, value);
        if (value > 255) return std::nullopt;
        bytes[static_cast<std::size_t>(field)] = static_cast<std::uint8_t>(value);
        text.remove_prefix(digits);
    }
    if (!text.empty()) return std::nullopt;
    return bytes;
}

std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view text) {
    // The system's parser accepts every standard form, the dotted tail included; zones ("%eth0") are refused.
    if (text.find('%') != std::string_view::npos) return std::nullopt;
    return ipv6Bytes(text);
}

std::optional<int> parsePrefix(std::string_view text, int maxBits) {
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);  // 024 means 24
    if (text.size() > 3) return std::nullopt;
    int value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > maxBits) return std::nullopt;
    return value;
}

std::optional<Subnet> parseSubnet(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view addressText = text.substr(0, slash);
    const std::string_view prefixText = text.substr(slash + 1);

    Subnet subnet;
    if (auto v4 = parseIPv4(addressText)) {
        std::copy(v4MappedPrefix.begin(), v4MappedPrefix.end(), subnet.address.begin());
        std::copy(v4->begin(), v4->end(), subnet.address.begin() + 12);
        subnet.ipv4 = true;
    } else if (auto v6 = parseIPv6(addressText)) {
        subnet.address = *v6;
    } else {
        return std::nullopt;
    }
    const auto prefix = parsePrefix(prefixText, subnet.ipv4 ? 32 : 128);
    if (!prefix) return std::nullopt;
    subnet.prefix = *prefix;
    return subnet;
}

// Bits of the 128-bit address that the prefix fixes.
int prefixBits(const Subnet& subnet) {
    return subnet.ipv4 ? subnet.prefix + 96 : subnet.prefix;
}

bool tooLarge(const Subnet& subnet) {
    return 128 - prefixBits(subnet) > 16;
}

std::unexpected<Error> tooLargeError(std::string_view text) {
    return fail("subnet {} is too large: at most {} addresses can be scanned", text, maxSubnetAddresses);
}

bool isV4Mapped(const std::array<std::uint8_t, 16>& a) {
    return std::equal(v4MappedPrefix.begin(), v4MappedPrefix.end(), a.begin());
}

// Text form: dotted decimal for IPv4-mapped addresses, else RFC 5952 (lower-case hex, the longest run of two
// or more zero groups compressed, the first one on a tie).
std::string formatAddress(const std::array<std::uint8_t, 16>& a) {
    if (isV4Mapped(a)) return fmt::format("{}.{}.{}.{}", a[12], a[13], a[14], a[15]);
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{a[2 * i]} << 8) | a[2 * i + 1];
    int bestStart = -1, bestLength = 0;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && groups[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > bestLength && j - i >= 2) bestStart = i, bestLength = j - i;
        i = j == i ? i + 1 : j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            i += bestLength - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        out += fmt::format("{:x}", groups[static_cast<std::size_t>(i)]);
    }
    return out;
}

}  // namespace

Status ValidateCIDR(std::string_view text) {
    const auto subnet = parseSubnet(text);
    if (!subnet) {
        return fail("invalid CIDR format: '{}'. Expected format is 'IP/Mask' (e.g., 192.168.0.0/24)", text);
    }
    if (tooLarge(*subnet)) return tooLargeError(text);
    return {};
}

Result<std::vector<std::string>> ipsInSubnet(std::string_view text) {
    const auto subnet = parseSubnet(text);
    if (!subnet) return fail("invalid CIDR address: {}", text);
    if (tooLarge(*subnet)) return tooLargeError(text);

    // Clear the host bits; at most the last 16 bits are host bits here, so the count fits easily.
    const int hostBits = 128 - prefixBits(*subnet);
    std::array<std::uint8_t, 16> address = subnet->address;
    std::uint32_t low = (std::uint32_t{address[12]} << 24) | (std::uint32_t{address[13]} << 16) |
                        (std::uint32_t{address[14]} << 8) | address[15];
    const std::uint32_t hostMask = hostBits == 0 ? 0 : (std::uint32_t{1} << hostBits) - 1;
    low &= ~hostMask;

    std::vector<std::string> addresses;
    addresses.reserve(std::size_t{hostMask} + 1);
    for (std::uint64_t host = 0; host <= hostMask; ++host) {
        const auto value = static_cast<std::uint32_t>(low + host);
        address[12] = static_cast<std::uint8_t>(value >> 24);
        address[13] = static_cast<std::uint8_t>(value >> 16);
        address[14] = static_cast<std::uint8_t>(value >> 8);
        address[15] = static_cast<std::uint8_t>(value);
        addresses.push_back(formatAddress(address));
    }
    return addresses;
}

Result<std::vector<std::string>> ipsInSubnets(std::span<const std::string> texts) {
    std::vector<std::vector<std::string>> lists;
    lists.reserve(texts.size());
    for (const std::string& text : texts) lists.push_back(TRY(ipsInSubnet(text)));
    if (lists.size() == 1) return std::move(lists.front());

    std::vector<std::string> addresses;
    std::unordered_set<std::string> seen;
    for (auto& list : lists) {
        for (std::string& ip : list) {
            if (seen.insert(ip).second) addresses.push_back(std::move(ip));
        }
    }
    return addresses;
}

}  // namespace kolvia::network
