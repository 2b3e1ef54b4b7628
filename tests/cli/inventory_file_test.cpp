// Saved scans: written whole or not at all, read back exactly, and refused clearly when they are not what
// `scan --save` writes.
#include "cli/inventory_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace kolvia::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The names in a directory, to see that no temporary file was left behind.
std::vector<std::string> namesIn(const test::TempDir& dir) {
    // Lists only the top level of the directory; each test compares it with a single name, so the
    // order that directory_iterator yields does not matter.
    std::vector<std::string> list;
    for (const auto& entry : fs::directory_iterator(dir.path())) list.push_back(entry.path().filename().string());
    return list;
}

// Binary mode lets the comparison see the file's bytes exactly as stored.
std::string contentsOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeText(const std::string& path, const std::string& text) {
    // The stream is a temporary that is closed at the end of the statement, so the file is
    // complete before loadScan opens it.
    std::ofstream(path, std::ios::binary) << text;
}

unsigned permissionsOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits, so a regular file with mode 0644 yields 0644.
    return info.st_mode & 07777;
}

SavedScan sample() {
    // One hostname holds quotes, angle brackets, an ampersand and a non-ASCII letter, and the
    // second device has an empty MAC, version and hostname, so a round trip must keep both escaped
    // and empty values.
    SavedScan scan;
    scan.programVersion = "1.10.0";
    scan.scannedAt = "2026-12-17T09:05:03Z";
    scan.subnets = {"192.168.1.0/24", "10.0.0.0/30"};
    scan.devices = {
        {"10.0.0.1", "02:4b:56:00:00:01", "Lumox", "1.8.2", "line \"3\" <left> & ü", ""},
        {"192.168.1.9", "", "Halvo", "", "", "ab"},
    };
    return scan;
}

TEST(SavedScanFile, IsReadBackAsItWasSaved) {
    test::TempDir dir;
    const std::string path = (dir / "scan.json").string();
    ASSERT_TRUE(saveScan(path, sample()).has_value());

    // The format marker and its version come first in the file; the newer-format case below shows
    // that loadScan checks them before the rest.
    EXPECT_THAT(contentsOf(path), StartsWith(R"({"format":"kolvia-finder-scan","formatVersion":1,)"));
    const auto loaded = loadScan(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(*loaded, sample());

    // Saving an empty scan over the existing file must round-trip too, and afterwards scan.json is
    // the only name in the directory.
    SavedScan empty;
    ASSERT_TRUE(saveScan(path, empty).has_value());
    EXPECT_EQ(loadScan(path).value(), empty);
    EXPECT_THAT(namesIn(dir), ::testing::ElementsAre("scan.json"));
}

TEST(SavedScanFile, GetsTheUsersPermissionsOrKeepsThoseOfTheFileItReplaces) {
    test::TempDir dir;
    const std::string path = (dir / "scan.json").string();
    // A umask of 022 makes a newly created file 0644 whatever mask the test runner has; the
    // earlier mask is restored before the assertion, which could return early.
    const mode_t previousMask = ::umask(022);
    const Status first = saveScan(path, sample());
    ::umask(previousMask);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(permissionsOf(path), 0644u);

    // Once the user narrows the file to 0600, a save that replaces it must keep 0600 rather than
    // apply the umask again.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(saveScan(path, SavedScan{}).has_value());
    EXPECT_EQ(permissionsOf(path), 0600u);
}

TEST(SavedScanFile, AFailedWriteLeavesTheEarlierFileWholeAndNothingElse) {
    test::TempDir dir;
    const std::string path = (dir / "scan.json").string();
    ASSERT_TRUE(saveScan(path, sample()).has_value());
    const std::string before = contentsOf(path);

    // A file-size limit makes the write fail part-way, as a full disk would.
    SavedScan large = sample();
    // A thousand copies of the first device make the JSON far larger than the 4096-byte limit set
    // below, so the write stops part-way.
    large.devices.resize(1000, sample().devices.front());
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process; with the
    // signal ignored, write fails with EFBIG instead, whose message is "File too large".
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The old limit and handler are put back right after the call and before any assertion, so a
    // failing check cannot leave the process capped.
    const Status saved = saveScan(path, large);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    ASSERT_FALSE(saved.has_value());
    EXPECT_THAT(saved.error().message(), StartsWith("saving the scan to " + path + ": write "));
    EXPECT_THAT(saved.error().message(), HasSubstr("File too large"));
    // The earlier file is unchanged byte for byte, and no temporary file is left beside it.
    EXPECT_EQ(contentsOf(path), before);
    EXPECT_THAT(namesIn(dir), ::testing::ElementsAre("scan.json"));
}

TEST(SavedScanFile, ADirectoryInTheWayFailsAndLeavesNoTemporaryFile) {
    test::TempDir dir;
    fs::create_directory((dir / "taken").string());
    // A directory at the target path makes the final rename fail, so the error names rename and
    // the temporary file must be gone.
    const Status saved = saveScan((dir / "taken").string(), sample());
    ASSERT_FALSE(saved.has_value());
    EXPECT_THAT(saved.error().message(), HasSubstr("rename"));
    EXPECT_THAT(namesIn(dir), ::testing::ElementsAre("taken"));
}

TEST(SavedScanFile, WhatIsNoSavedScanIsRefusedWithItsReason) {
    test::TempDir dir;
    const std::string path = (dir / "input.json").string();
    const std::string notASavedScan = path + " is not a scan saved by kolvia-finder-cli scan --save: ";
    const std::string header = R"({"format":"kolvia-finder-scan","formatVersion":1,)";
    struct Case {
        std::string text;
        std::string error;
    };
    // The 100000 nested brackets must be refused at a depth limit of 16, and an array at the top
    // level is refused as having the wrong format.
    const Case cases[] = {
        {"", notASavedScan + "parse error at line 1, column 1: syntax error while parsing value"},
        {"IP,TYPE\n10.0.0.1,Lumox\n",
         notASavedScan + "parse error at line 1, column 1: syntax error while parsing value"},
        {"[1,2]", notASavedScan + "its \"format\" is not \"kolvia-finder-scan\""},
        {R"({"format":"kolvia-finder-scan"})", notASavedScan + "it has no valid \"formatVersion\""},
        {R"({"format":"kolvia-finder-scan","formatVersion":"1"})", notASavedScan + "it has no valid \"formatVersion\""},
        {header + R"("devices":{}})", notASavedScan + "it holds no list of devices"},
        {header + R"("devices":[{"ip":"10.0.0.1"},7]})", notASavedScan + "device 2: it is number, not an object"},
        {header + R"("devices":[{"ip":5}]})",
         notASavedScan + "device 1: json: cannot unmarshal number into field ip of type string"},
        {header + R"("subnets":"10.0.0.0/24","devices":[]})", notASavedScan + "subnets is string, not a list"},
        {header + R"("devices":[)" + std::string(100000, '[') + std::string(100000, ']') + "]}",
         notASavedScan + "json: nested deeper than 16 levels"},
        // A newer format is refused before anything else in it is looked at.
        {R"({"format":"kolvia-finder-scan","formatVersion":2,"devices":"elsewhere"})",
         path + " was saved by a newer version of Kolvia Finder (scan format 2; this version reads format 1 and "
                "older): compare it with that version, or update this one"},
    };
    for (const Case& c : cases) {
        writeText(path, c.text);
        const auto loaded = loadScan(path);
        ASSERT_FALSE(loaded.has_value()) << c.text.substr(0, 80);
        // Messages are matched by prefix, and only the first 80 characters of an input are shown
        // with a failure.
        EXPECT_THAT(loaded.error().message(), StartsWith(c.error)) << c.text.substr(0, 80);
    }
}

TEST(SavedScanFile, MembersAreReadAsEveryJsonInputIs) {
    // Unknown members (a later program's additions) are ignored, names match in any letter case, null is empty.
    const auto loaded = parseSavedScan(
        R"({"FORMAT":"kolvia-finder-scan","formatVersion":1,"comment":"x","devices":[{"IP":"10.0.0.1","mac":null,"extra":[1]}]})",
        "input");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    ASSERT_EQ(loaded->devices.size(), 1u);
    EXPECT_EQ(loaded->devices[0].IP, "10.0.0.1");
    EXPECT_EQ(loaded->devices[0].MAC, "");
}

TEST(SavedScanFile, ReadingIsBoundedInSize) {
    test::TempDir dir;
    const std::string path = (dir / "scan.json").string();
    ASSERT_TRUE(saveScan(path, sample()).has_value());
    // 100 bytes is well below the size of the saved sample, so the size check refuses it before
    // any parsing.
    const auto tooLarge = loadScan(path, 100);
    ASSERT_FALSE(tooLarge.has_value());
    EXPECT_EQ(tooLarge.error().message(), "reading the saved scan: " + path + " is larger than 100 bytes");

    // /dev/zero never ends, so reading must stop at the 1 MiB limit (1 << 20 = 1048576 bytes)
    // instead of running forever.
    const auto endless = loadScan("/dev/zero", 1 << 20);
    ASSERT_FALSE(endless.has_value());
    EXPECT_THAT(endless.error().message(), HasSubstr("larger than"));

    // A missing file is reported with the system's message for the failed open.
    const auto missing = loadScan((dir / "absent.json").string());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(),
              "reading the saved scan: open " + (dir / "absent.json").string() + ": No such file or directory");
}

}  // namespace
}  // namespace kolvia::cli
