// What changed between two scans: devices known by MAC, by IP only when a MAC is unknown.
#include "cli/scan_diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace kolvia::cli {
namespace {

using network::Device;
using Kind = Change::Kind;

// Builds a Lumox device with fields in the order IP, MAC, type, version, hostname, OS image. It
// has a hostname and an empty image, so each case spells out only the fields it is about.
Device lumox(std::string ip, std::string mac, std::string version = "1.8.2", std::string hostname = "lumox") {
    return Device{std::move(ip), std::move(mac), "Lumox", std::move(version), std::move(hostname), ""};
}

// Builds a Halvo device with an empty hostname and the OS image last (default "ab"), so a new
// image shows up as the osImage field.
Device halvo(std::string ip, std::string mac, std::string version = "2.3.0", std::string image = "ab") {
    return Device{std::move(ip), std::move(mac), "Halvo", std::move(version), "", std::move(image)};
}

// "moved 10.0.0.7 ip", "changed 10.0.0.7 version,hostname": enough to tell every change apart.
std::vector<std::string> describe(const std::vector<Change>& changes) {
    std::vector<std::string> lines;
    for (const Change& change : changes) {
        // Indexed by the numeric value of Change::Kind, so this list must follow the enum's order;
        // the expected strings rely on added, gone, moved, changed being 0 to 3.
        const std::string kinds[] = {"added", "gone", "moved", "changed"};
        // ip() is the address a change is reported under: the expected JSON shows the new address
        // for moved and changed entries and the old one for a gone device.
        std::string line = kinds[static_cast<int>(change.kind)] + " " + change.ip();
        // The first field follows a space and the rest are joined by commas, so fields {version,
        // hostname} give " version,hostname"; added and gone entries carry no fields.
        for (std::size_t i = 0; i < change.fields.size(); ++i) line += (i == 0 ? " " : ",") + change.fields[i];
        if (change.kind == Kind::Moved) line += " from " + change.before->IP;
        lines.push_back(line);
    }
    return lines;
}

TEST(ScanDiff, EachKindOfChange) {
    struct Case {
        std::string name;
        std::vector<Device> before;
        std::vector<Device> after;
        std::vector<std::string> changes;
    };
    const Case cases[] = {
        {"nothing changed", {lumox("10.0.0.1", "aa")}, {lumox("10.0.0.1", "aa")}, {}},
        {"added and gone",
         {lumox("10.0.0.1", "aa"), halvo("10.0.0.2", "bb")},
         {lumox("10.0.0.1", "aa"), halvo("10.0.0.3", "cc")},
         {"gone 10.0.0.2", "added 10.0.0.3"}},
        {"moved", {halvo("10.0.0.2", "bb")}, {halvo("10.0.1.9", "bb")}, {"moved 10.0.1.9 ip from 10.0.0.2"}},
        {"changed version, hostname, image",
         {lumox("10.0.0.1", "aa"), halvo("10.0.0.2", "bb", "1.9.0", "legacy")},
         {lumox("10.0.0.1", "aa", "1.9.0", "line-3"), halvo("10.0.0.2", "bb", "2.0.3", "ab")},
         {"changed 10.0.0.1 version,hostname", "changed 10.0.0.2 version,osImage"}},
        {"moved and updated at once",
         {lumox("10.0.0.7", "aa", "1.8.2")},
         {lumox("10.0.0.40", "aa", "1.9.0")},
         {"moved 10.0.0.40 ip from 10.0.0.7", "changed 10.0.0.40 version"}},
        {"two devices swap addresses",
         {lumox("10.0.0.1", "aa"), lumox("10.0.0.2", "bb")},
         {lumox("10.0.0.1", "bb"), lumox("10.0.0.2", "aa")},
         {"moved 10.0.0.1 ip from 10.0.0.2", "moved 10.0.0.2 ip from 10.0.0.1"}},
        {"a MAC written in another case or with dashes is the same",
         {lumox("10.0.0.1", "02:4B:56:00:00:01")},
         {lumox("10.0.0.1", "02-4b-56-00-00-01")},
         {}},
        {"a new unit at an old address is another device",
         {lumox("10.0.0.1", "aa")},
         {lumox("10.0.0.1", "cc")},
         {"added 10.0.0.1", "gone 10.0.0.1"}},
        {"without a MAC on either side the address decides",
         {halvo("10.0.0.5", "", "2.3.0"), halvo("10.0.0.6", "dd")},
         {halvo("10.0.0.5", "", "2.4.1"), halvo("10.0.0.6", "")},
         {"changed 10.0.0.5 version", "changed 10.0.0.6 mac"}},
        {"no MAC and another address: gone and added",
         {halvo("10.0.0.5", "")},
         {halvo("10.0.0.8", "")},
         {"gone 10.0.0.5", "added 10.0.0.8"}},
        {"the type changes with the MAC kept",
         {lumox("10.0.0.1", "aa")},
         {Device{"10.0.0.1", "aa", "Halvo", "1.8.2", "", ""}},
         {"changed 10.0.0.1 hostname,type"}},
        {"results in address order, whatever order the saved file had",
         {halvo("10.0.0.20", "x20"), halvo("10.0.0.3", "x3")},
         {halvo("10.0.0.100", "x100"), halvo("10.0.0.9", "x9")},
         {"gone 10.0.0.3", "added 10.0.0.9", "gone 10.0.0.20", "added 10.0.0.100"}},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(describe(diffScans(c.before, c.after)), ::testing::ElementsAreArray(c.changes)) << c.name;
    }
}

TEST(ScanDiff, OneMacOnSeveralDevicesLosesNoDevice) {
    // Cloned units report one MAC. Those at the same address pair up first, the rest in address order; what is
    // left over on either side is added or gone.
    const std::vector<Device> before{lumox("10.0.0.5", "aa"), lumox("10.0.0.6", "aa", "1.8.2", "second")};
    const std::vector<Device> after{lumox("10.0.0.6", "aa", "1.8.2", "second"), lumox("10.0.0.7", "aa"),
                                    lumox("10.0.0.8", "aa")};
    EXPECT_THAT(describe(diffScans(before, after)),
                ::testing::ElementsAre("moved 10.0.0.7 ip from 10.0.0.5", "added 10.0.0.8"));
    EXPECT_THAT(describe(diffScans(after, before)),
                ::testing::ElementsAre("moved 10.0.0.5 ip from 10.0.0.7", "gone 10.0.0.8"));

    // Every device of either side shows up in exactly one pairing or as added or gone.
    std::vector<Device> many;
    // 200 devices share MAC aa at distinct addresses: i/100 puts 1 to 99 in 10.0.0.x, 100 to 199
    // in 10.0.1.x and 200 at 10.0.2.200.
    for (int i = 1; i <= 200; ++i)
        many.push_back(lumox("10.0." + std::to_string(i / 100) + "." + std::to_string(i), "aa"));
    // The later scan drops the first 50, so the 150 left pair at their own addresses unchanged and
    // only 50 gone entries remain, with no device paired twice or lost.
    std::vector<Device> fewer(many.begin() + 50, many.end());
    const auto changes = diffScans(many, fewer);
    EXPECT_EQ(std::count_if(changes.begin(), changes.end(), [](const Change& c) { return c.kind == Kind::Gone; }), 50);
    EXPECT_EQ(changes.size(), 50u);
}

TEST(ScanDiff, JsonAndTextForms) {
    const auto changes = diffScans({lumox("10.0.0.7", "aa", "1.8.2"), halvo("10.0.0.9", "bb")},
                                   {lumox("10.0.0.40", "aa", "1.9.0"), halvo("10.0.0.10", "cc", "2.4.1", "")});
    // OrderedJson keeps keys in insertion order, so the dumped text can be compared byte for byte.
    json::OrderedJson list = json::OrderedJson::array();
    for (const Change& change : changes) list.push_back(toJson(change));
    // Added and gone entries have an empty field list and null on the missing side; moved and
    // changed entries carry both whole devices.
    EXPECT_EQ(
        json::dump(list),
        R"([{"change":"gone","ip":"10.0.0.9","fields":[],"before":{"ip":"10.0.0.9","mac":"bb","type":"Halvo","version":"2.3.0","hostname":"","osImage":"ab"},"after":null},)"
        R"({"change":"added","ip":"10.0.0.10","fields":[],"before":null,"after":{"ip":"10.0.0.10","mac":"cc","type":"Halvo","version":"2.4.1","hostname":"","osImage":""}},)"
        R"({"change":"moved","ip":"10.0.0.40","fields":["ip"],"before":{"ip":"10.0.0.7","mac":"aa","type":"Lumox","version":"1.8.2","hostname":"lumox","osImage":""},"after":{"ip":"10.0.0.40","mac":"aa","type":"Lumox","version":"1.9.0","hostname":"lumox","osImage":""}},)"
        R"({"change":"changed","ip":"10.0.0.40","fields":["version"],"before":{"ip":"10.0.0.7","mac":"aa","type":"Lumox","version":"1.8.2","hostname":"lumox","osImage":""},"after":{"ip":"10.0.0.40","mac":"aa","type":"Lumox","version":"1.9.0","hostname":"lumox","osImage":""}}])");

    std::ostringstream text;
    printChanges(text, changes);
    // Each column is padded to its widest cell plus two spaces, e.g. the IP column to 9 + 2 = 11
    // for 10.0.0.10. Details give version and a non-empty image for added and gone, the old
    // address for moved, and old → new values for changed.
    EXPECT_EQ(text.str(),
              "CHANGE   IP         TYPE   MAC  DETAILS\n"
              "gone     10.0.0.9   Halvo  bb   version 2.3.0, image ab\n"
              "added    10.0.0.10  Halvo  cc   version 2.4.1\n"
              "moved    10.0.0.40  Lumox  aa   was at 10.0.0.7\n"
              "changed  10.0.0.40  Lumox  aa   version 1.8.2 → 1.9.0\n");
}

}  // namespace
}  // namespace kolvia::cli
