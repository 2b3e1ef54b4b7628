// The update offers, driven by the table of cases that the page's tests read too: the program and the page
// must decide every case alike.
#include "app/offers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#ifndef KOLVIA_OFFER_CASES
#error "KOLVIA_OFFER_CASES must name the shared table of offer cases"
#endif

namespace kolvia::app {
namespace {

using nlohmann::json;

const json& cases() {
    static const json table = [] {
        std::ifstream in(KOLVIA_OFFER_CASES);
        std::stringstream text;
        text << in.rdbuf();
        return json::parse(text.str());
    }();
    return table;
}

releases::Release releaseFrom(const json& item) {
    const json& fields = item.is_string() ? cases().at("releases").at(item.get<std::string>()) : item;
    releases::Release release;
    release.Type = fields.at("type");
    release.Kind = fields.at("kind");
    release.Version = fields.at("version");
    release.Name = fields.at("name");
    return release;
}

std::vector<releases::Release> releasesFrom(const json& items) {
    std::vector<releases::Release> list;
    for (const json& item : items) list.push_back(releaseFrom(item));
    return list;
}

std::optional<VersionTriple> tripleFrom(const json& value) {
    if (value.is_null()) return std::nullopt;
    return VersionTriple{.major = value.at(0), .minor = value.at(1), .patch = value.at(2)};
}

VersionTriple parsed(const std::string& text) {
    auto triple = parseVersion(text);
    EXPECT_TRUE(triple.has_value()) << text;
    return triple.value_or(VersionTriple{});
}

int sign(int n) {
    return (n > 0) - (n < 0);
}

Outcome outcomeFrom(const std::string& name) {
    if (name == "offer") return Outcome::Offer;
    if (name == "upToDate") return Outcome::UpToDate;
    EXPECT_EQ(name, "unknown");
    return Outcome::Unknown;
}

TEST(Offers, TableIsThere) {
    ASSERT_FALSE(cases().at("offerFor").empty());
    ASSERT_FALSE(cases().at("parseVersion").empty());
}

TEST(Offers, ParseVersion) {
    for (const json& c : cases().at("parseVersion")) {
        const std::string text = c.at("text");
        SCOPED_TRACE(c.dump());
        EXPECT_EQ(parseVersion(text), tripleFrom(c.at("triple")));
    }
}

// Bytes that are not UTF-8 cannot be written in the shared table. The page sees a replacement character for
// them, which is no white space, so they must not be trimmed here either.
TEST(Offers, MalformedUtf8AroundAVersionIsNotTrimmed) {
    for (const std::string text : {"\xC0\xA0"
                                   "1.2.3",
                                   "1.2.3\xC0\xA0",
                                   "\xE0\x80\xA0"
                                   "1.2.3",
                                   "\xA0"
                                   "1.2.3",
                                   "\xC2"
                                   "1.2.3"}) {
        SCOPED_TRACE(::testing::PrintToString(text));
        const auto triple = parseVersion(text);
        if (text.starts_with("1.2.3")) {
            EXPECT_EQ(triple, (VersionTriple{"1", "2", "3"}));  // what follows the triple never matters
        } else {
            EXPECT_EQ(triple, std::nullopt);
        }
    }
    EXPECT_EQ(parseVersion("\xC2\xA0"
                           "1.2.3\xC2\xA0"),
              (VersionTriple{"1", "2", "3"}));
}

TEST(Offers, CompareVersionsAndIsNewer) {
    for (const json& c : cases().at("compareVersions")) {
        SCOPED_TRACE(c.dump());
        const VersionTriple a = parsed(c.at("a"));
        const VersionTriple b = parsed(c.at("b"));
        EXPECT_EQ(sign(compareVersions(a, b)), c.at("sign").get<int>());
        EXPECT_EQ(sign(compareVersions(b, a)), -c.at("sign").get<int>());
    }
    for (const json& c : cases().at("isNewer")) {
        SCOPED_TRACE(c.dump());
        releases::Release release;
        release.Version = c.at("release");
        EXPECT_EQ(isNewer(release, parsed(c.at("than"))), c.at("newer").get<bool>());
    }
}

TEST(Offers, FindReleaseTakesTheFirstExactMatch) {
    for (const json& c : cases().at("findRelease")) {
        SCOPED_TRACE(c.dump());
        const auto list = releasesFrom(c.at("releases"));
        const releases::Release* found =
            findRelease(list, c.at("type").get<std::string>(), c.at("kind").get<std::string>());
        if (c.at("found").is_null()) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(*found, releaseFrom(c.at("found")));
            // The first in list order, not merely an equal one.
            EXPECT_EQ(found, &*std::find(list.begin(), list.end(), *found));
        }
    }
}

TEST(Offers, LabelsAndImageMoves) {
    for (const json& c : cases().at("labels")) {
        SCOPED_TRACE(c.dump());
        const releases::Release release = releaseFrom(c.at("release"));
        EXPECT_EQ(isImageMove(release), c.at("imageMove").get<bool>());
        EXPECT_EQ(offerText(Offer{.outcome = Outcome::Offer, .release = release}), c.at("label").get<std::string>());
    }
}

TEST(Offers, OfferFor) {
    for (const json& c : cases().at("offerFor")) {
        SCOPED_TRACE(c.at("case").get<std::string>());
        const json& d = c.at("device");
        network::Device device;
        device.Type = d.at("type");
        device.Version = d.at("version");
        device.OSImage = d.at("osImage");
        const Offer offer = offerFor(device, releasesFrom(c.at("releases")));

        EXPECT_EQ(offer.outcome, outcomeFrom(c.at("outcome")));
        if (c.contains("release")) {
            ASSERT_TRUE(offer.release.has_value());
            EXPECT_EQ(*offer.release, releaseFrom(c.at("release")));
        } else {
            EXPECT_FALSE(offer.release.has_value());
        }
        EXPECT_EQ(offerText(offer), c.at("text").get<std::string>());
    }
}

}  // namespace
}  // namespace kolvia::app
