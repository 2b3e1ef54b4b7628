/*
 * Tests the CIDR helpers: ValidateCIDR, which returns a Status, ipsInSubnet, which expands one
 * subnet into address texts, and ipsInSubnets, which joins several subnets. The syntax table
 * requires the validator and the expander to agree on every text, each with its own error message.
 * Further tests pin the 65536-address cap, expansion from the network address in ascending order
 * with carries across bytes, dotted output for IPv4-mapped input, compressed IPv6 text, and how
 * lists handle repeats and the first failure.
 */
#include "network/cidr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kolvia::network {
namespace {

using ::testing::ElementsAre;

// This is ValidateCIDR's message; ipsInSubnet reports the same bad text as "invalid CIDR address:
// " instead.
std::string formatError(std::string_view text) {
    return fmt::format("invalid CIDR format: '{}'. Expected format is 'IP/Mask' (e.g., 192.168.0.0/24)", text);
}

struct SyntaxCase {
    std::string text;
    bool valid;
};

class CidrSyntax : public ::testing::TestWithParam<SyntaxCase> {};

// Both functions see every text, so a text one accepts and the other refuses fails here.
TEST_P(CidrSyntax, ValidateAndExpandAgree) {
    const auto& [text, valid] = GetParam();
    const Status validated = ValidateCIDR(text);
    const auto expanded = ipsInSubnet(text);
    if (valid) {
        EXPECT_TRUE(validated.has_value()) << validated.error().message();
        EXPECT_TRUE(expanded.has_value());
    } else {
        ASSERT_FALSE(validated.has_value());
        EXPECT_EQ(validated.error().message(), formatError(text));
        ASSERT_FALSE(expanded.has_value());
        EXPECT_EQ(expanded.error().message(), "invalid CIDR address: " + text);
    }
}

// The table shows that leading zeros are refused in an octet but accepted in the prefix (/024).
// Surrounding spaces, signs, zone suffixes, missing or doubled parts, and prefixes above 32 or 128
// are refused. The name generator gives caseN because the texts hold characters a test name
// cannot.
INSTANTIATE_TEST_SUITE_P(Texts, CidrSyntax,
                         ::testing::Values(SyntaxCase{"192.168.1.0/24", true}, SyntaxCase{"192.168.1.23/24", true},
                                           SyntaxCase{"192.168.1.0/024", true}, SyntaxCase{"10.0.0.5/32", true},
                                           SyntaxCase{"0.0.0.0/32", true}, SyntaxCase{"255.255.255.255/32", true},
                                           SyntaxCase{"::ffff:192.168.1.0/120", true}, SyntaxCase{"fe80::1/120", true},
                                           SyntaxCase{"192.168.1.0/24 ", false}, SyntaxCase{" 192.168.1.0/24", false},
                                           SyntaxCase{"192.168.1.0", false}, SyntaxCase{"192.168.1.0/33", false},
                                           SyntaxCase{"192.168.01.0/24", false}, SyntaxCase{"192.168.1.0/+24", false},
                                           SyntaxCase{"192.168.1.0/-1", false}, SyntaxCase{"192.168.1.0/", false},
                                           SyntaxCase{"192.168.1/24", false}, SyntaxCase{"192.168.1.256/24", false},
                                           SyntaxCase{"192.168.1.0.0/24", false}, SyntaxCase{"fe80::1%eth0/120", false},
                                           SyntaxCase{"::ffff:192.168.1.0/129", false}, SyntaxCase{"", false},
                                           SyntaxCase{"/24", false}, SyntaxCase{"192.168.1.0/24/24", false}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(CidrSize, PrefixesShorterThanSixteenBitsOfHostsAreRefused) {
    for (const std::string text : {"10.0.0.0/8", "10.0.0.0/15", "0.0.0.0/0", "fe80::/64", "::ffff:10.0.0.0/111"}) {
        const std::string message = fmt::format("subnet {} is too large: at most 65536 addresses can be scanned", text);
        ASSERT_FALSE(ValidateCIDR(text).has_value()) << text;
        EXPECT_EQ(ValidateCIDR(text).error().message(), message);
        ASSERT_FALSE(ipsInSubnet(text).has_value()) << text;
        EXPECT_EQ(ipsInSubnet(text).error().message(), message);
    }
    EXPECT_TRUE(ValidateCIDR("10.0.0.0/16").has_value());
    EXPECT_TRUE(ValidateCIDR("fe80::/112").has_value());
}

TEST(IpsInSubnet, SlashTwentyFourWithHostBitsCoversTheWholeNetworkInOrder) {
    // The host bits of .23 are cleared, so the list starts at the network address and has all 256
    // addresses, the first and last included.
    const auto ips = ipsInSubnet("192.168.1.23/24");
    ASSERT_TRUE(ips.has_value());
    ASSERT_EQ(ips->size(), 256u);
    EXPECT_EQ(ips->front(), "192.168.1.0");
    EXPECT_EQ((*ips)[10], "192.168.1.10");
    EXPECT_EQ(ips->back(), "192.168.1.255");
}

TEST(IpsInSubnet, SmallPrefixes) {
    EXPECT_THAT(*ipsInSubnet("10.0.0.5/32"), ElementsAre("10.0.0.5"));
    // /31 from .5 starts at .4, the low bit cleared. /30 from .255 clears two bits and gives .252
    // through .255.
    EXPECT_THAT(*ipsInSubnet("10.0.0.5/31"), ElementsAre("10.0.0.4", "10.0.0.5"));
    EXPECT_THAT(*ipsInSubnet("10.0.0.255/30"), ElementsAre("10.0.0.252", "10.0.0.253", "10.0.0.254", "10.0.0.255"));
}

TEST(IpsInSubnet, CarriesAcrossBytes) {
    // Index 256 rolls the last byte over into the third, giving 10.1.1.0.
    const auto ips = ipsInSubnet("10.1.0.0/16");
    ASSERT_TRUE(ips.has_value());
    ASSERT_EQ(ips->size(), 65536u);
    EXPECT_EQ((*ips)[255], "10.1.0.255");
    EXPECT_EQ((*ips)[256], "10.1.1.0");
    EXPECT_EQ(ips->back(), "10.1.255.255");
}

TEST(IpsInSubnet, MappedInputGivesDottedAddresses) {
    // /120 on a mapped address leaves the last 8 bits, so 256 addresses, each written dotted
    // without the ::ffff: prefix.
    const auto ips = ipsInSubnet("::ffff:192.168.1.0/120");
    ASSERT_TRUE(ips.has_value());
    ASSERT_EQ(ips->size(), 256u);
    EXPECT_EQ(ips->front(), "192.168.1.0");
    EXPECT_EQ(ips->back(), "192.168.1.255");
}

TEST(IpsInSubnet, IPv6AddressesInCompressedForm) {
    EXPECT_THAT(*ipsInSubnet("2001:db8::/127"), ElementsAre("2001:db8::", "2001:db8::1"));
    EXPECT_THAT(*ipsInSubnet("::/127"), ElementsAre("::", "::1"));
    // No dotted tail for addresses that are not IPv4-mapped.
    EXPECT_THAT(*ipsInSubnet("::102:304/128"), ElementsAre("::102:304"));
    // Only the longest zero run is compressed: here three zeros win over two, so the later run
    // becomes "::".
    EXPECT_THAT(*ipsInSubnet("1:0:0:1:0:0:0:1/128"), ElementsAre("1:0:0:1::1"));
    // Two runs of equal length tie, and the first one is compressed.
    EXPECT_THAT(*ipsInSubnet("1:0:0:1:0:0:1:1/128"), ElementsAre("1::1:0:0:1:1"));
    EXPECT_EQ(ipsInSubnet("fe80::/112")->back(), "fe80::ffff");
}

TEST(IpsInSubnets, JoinsSubnetsInTheOrderGivenAndListsSharedAddressesOnce) {
    struct Case {
        std::vector<std::string> subnets;
        std::vector<std::string> ips;
    };
    const Case cases[] = {
        {{"10.0.1.0/31", "10.0.0.0/31"}, {"10.0.1.0", "10.0.1.1", "10.0.0.0", "10.0.0.1"}},
        // A subnet inside another, the same subnet twice, and the same network written as IPv4-mapped IPv6.
        {{"10.0.0.0/30", "10.0.0.2/31", "10.0.0.0/30", "::ffff:10.0.0.4/127"},
         {"10.0.0.0", "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}},
        {{"10.0.0.7/32"}, {"10.0.0.7"}},
    };
    for (const Case& c : cases) {
        const auto ips = ipsInSubnets(c.subnets);
        ASSERT_TRUE(ips.has_value()) << ips.error().message();
        EXPECT_EQ(*ips, c.ips) << c.subnets.front();
    }
}

TEST(IpsInSubnets, TheFirstInvalidSubnetFailsTheWholeList) {
    // The second entry has no prefix and fails. The third would fail for size, but the error is
    // the second's, so the list stops at the first failure in order and reports it with
    // ipsInSubnet's message.
    const std::vector<std::string> subnets{"10.0.0.0/30", "10.0.0.0", "10.0.0.0/8"};
    const auto ips = ipsInSubnets(subnets);
    ASSERT_FALSE(ips.has_value());
    EXPECT_EQ(ips.error().message(), "invalid CIDR address: 10.0.0.0");
}

}  // namespace
}  // namespace kolvia::network
