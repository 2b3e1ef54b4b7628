// The UPDATE column of scan's table and CSV says what the page's Update column says, for every case of the
// table of offer cases that the page's tests and the offer rules' tests read too.
#include "cli/device_listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#ifndef KOLVIA_OFFER_CASES
#error "KOLVIA_OFFER_CASES must name the shared table of offer cases"
#endif

namespace kolvia::cli {
namespace {

using nlohmann::json;
using ::testing::EndsWith;

json offerCases() {
    std::ifstream in(KOLVIA_OFFER_CASES);
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
}

releases::Release releaseFrom(const json& cases, const json& item) {
    const json& fields = item.is_string() ? cases.at("releases").at(item.get<std::string>()) : item;
    return releases::Release{fields.at("type"), fields.at("kind"), fields.at("version"), fields.at("name"), "", 0};
}

TEST(DeviceListing, UpdateColumnFollowsTheSharedOfferCases) {
    const json cases = offerCases();
    ASSERT_FALSE(cases.at("offerFor").empty());
    for (const json& c : cases.at("offerFor")) {
        SCOPED_TRACE(c.at("case").get<std::string>());
        const json& d = c.at("device");
        network::Device device{"10.0.0.1", "02:4b:56:00:00:01", d.at("type"), d.at("version"), "", d.at("osImage")};
        Releases latest;
        for (const json& item : c.at("releases")) latest.push_back(releaseFrom(cases, item));
        const std::string text = c.at("text");

        std::ostringstream table;
        printDevices(table, {device}, latest);
        std::istringstream lines(table.str());
        std::string header, row;
        std::getline(lines, header);
        std::getline(lines, row);
        EXPECT_THAT(header, EndsWith("UPDATE"));
        // The version may hold white space or a line break; the row's end is what the column shows.
        EXPECT_THAT(table.str(), EndsWith("  " + text + "\n"));

        std::ostringstream csv;
        printCsv(csv, {device}, latest);
        EXPECT_THAT(csv.str(), EndsWith("," + text + "\r\n"));
    }
}

TEST(DeviceListing, WithoutReleasesTheTableHasNoUpdateColumnAndTheCsvAnEmptyOne) {
    const std::vector<network::Device> devices{{"10.0.0.1", "aa", "Lumox", "1.8.2", "line-3", ""}};
    std::ostringstream table, csv;
    printDevices(table, devices, std::nullopt);
    printCsv(csv, devices, std::nullopt);
    EXPECT_EQ(table.str(),
              "IP        TYPE   MAC  VERSION  HOSTNAME  IMAGE\n"
              "10.0.0.1  Lumox  aa   1.8.2    line-3    \n");
    EXPECT_EQ(csv.str(),
              "ip,type,mac,version,hostname,osImage,update\r\n"
              "10.0.0.1,Lumox,aa,1.8.2,line-3,,\r\n");
}

TEST(DeviceListing, TheTableShowsControlCharactersOfDeviceTextsAsQuestionMarks) {
    // A hostname is whatever the device says: an escape sequence must not reach the terminal.
    const std::vector<network::Device> devices{{"10.0.0.1", "aa", "Lumox", "1.8.2",
                                                "evil\x1b]0;title\x07\xc2\x9b"
                                                "2Jü",
                                                ""}};
    std::ostringstream table;
    printDevices(table, devices, std::nullopt);
    EXPECT_EQ(table.str(),
              "IP        TYPE   MAC  VERSION  HOSTNAME            IMAGE\n"
              "10.0.0.1  Lumox  aa   1.8.2    evil?]0;title??2Jü  \n");
}

}  // namespace
}  // namespace kolvia::cli
