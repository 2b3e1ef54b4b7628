// The operating system's seams as the rest of the program relies on them; the same tests run on Linux and, built
// for Windows, under Wine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

#include "core/environment.h"
#include "core/files.h"
#include "core/random.h"
#include "tests/support/result_matchers.h"
#include "tests/support/temp_dir.h"

namespace kolvia {
namespace {

using test::ErrorIs;
using test::ErrorMessage;
using test::IsOk;
using test::TempDir;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Returns the file's whole contents, or the open error's message in angle brackets, so a failed
// open shows up in the comparison instead of stopping the test. A read that fails ends the loop
// just as end of file does, keeping what was read so far.
std::string readAll(const std::string& path) {
    auto file = files::openForReading(path);
    if (!file) return "<" + file.error().message() + ">";
    std::string all;
    std::array<char, 7> buffer;  // small, so that a read loop is needed
    while (auto n = file->read(buffer)) {
        if (*n == 0) break;
        all.append(buffer.data(), *n);
    }
    return all;
}

// Creates the file exclusively and owner-only, then writes, syncs and closes it. TRY returns the
// first failing step's error, and close's own status is the result, so a failure on close is not
// lost.
Status writeNew(const std::string& path, std::string_view contents) {
    files::File file = TRY(files::createNew(path, files::NewFileAccess::OwnerOnly));
    TRY(file.writeAll(contents));
    TRY(file.sync());
    return file.close();
}

class FilesTest : public ::testing::Test {
protected:
    // Declared before dir, which is initialised from it; members initialise in declaration order.
    // Each test gets its own fresh folder.
    TempDir temp;
    std::string dir = temp.path().string();
    std::string path(std::string_view name) const { return files::joinPath(dir, name); }
};

TEST_F(FilesTest, CreateNewIsExclusive) {
    ASSERT_THAT(writeNew(path("a.part"), "first"), IsOk());
    const auto again = files::createNew(path("a.part"), files::NewFileAccess::Usual);
    // A second exclusive create fails even with usual access, and the message names the operation
    // and the path.
    EXPECT_THAT(again, ErrorIs(ErrorCode::AlreadyExists));
    EXPECT_THAT(again, ErrorMessage(StartsWith("open " + path("a.part") + ": ")));
    EXPECT_EQ(readAll(path("a.part")), "first");
}

TEST_F(FilesTest, RenameReplacesTheTargetAndRemoveForgetsMissingFiles) {
    ASSERT_THAT(writeNew(path("new"), "new contents"), IsOk());
    ASSERT_THAT(writeNew(path("target"), "old"), IsOk());
    ASSERT_THAT(files::renameReplacing(path("new"), path("target")), IsOk());
    EXPECT_EQ(readAll(path("target")), "new contents");
    EXPECT_FALSE(files::infoOf(path("new")));

    EXPECT_THAT(files::removeFile(path("target")), IsOk());
    EXPECT_FALSE(files::infoOf(path("target")));
    // Removing a file that is already gone counts as success.
    EXPECT_THAT(files::removeFile(path("target")), IsOk());
    EXPECT_THAT(files::renameReplacing(path("gone"), path("target")),
                ErrorMessage(StartsWith("rename " + path("gone") + " " + path("target") + ": ")));
}

TEST_F(FilesTest, InfoSizesAndDirectories) {
    ASSERT_THAT(writeNew(path("f"), std::string(1000, 'x')), IsOk());
    ASSERT_THAT(files::makeDirectory(path("d"), 0755), IsOk());
    EXPECT_THAT(files::makeDirectory(path("d"), 0755), IsOk()) << "an existing folder is no error";
    // A regular file in the way is an error, unlike an existing folder; a missing parent is one
    // too.
    EXPECT_THAT(files::makeDirectory(path("f"), 0755), ErrorMessage(StartsWith("mkdir " + path("f") + ": ")));
    EXPECT_THAT(files::makeDirectory(path("missing/d"), 0755), ErrorMessage(StartsWith("mkdir ")));

    const auto file = files::infoOf(path("f"));
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->isRegular);
    EXPECT_FALSE(file->isDirectory);
    EXPECT_EQ(file->size, 1000);
    const auto folder = files::infoOf(path("d"));
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->isDirectory);
    EXPECT_FALSE(files::infoOf(path("none")));

    auto opened = files::openForReading(path("f"));
    ASSERT_THAT(opened, IsOk());
    // -1 stands for a failed size query, so it can never match 1000.
    EXPECT_EQ(opened->size().value_or(-1), 1000);
    // Only the two entries come back, so the listing leaves out the dot entries.
    EXPECT_THAT(files::listDirectory(dir), ::testing::Optional(UnorderedElementsAre("f", "d")));
    EXPECT_THAT(files::listDirectory(path("none")), ErrorMessage(StartsWith("open " + path("none") + ": ")));
    EXPECT_THAT(files::openForReading(path("none")), ErrorMessage(StartsWith("open " + path("none") + ": ")));
}

// Paths are UTF-8 inside the program; names beyond ASCII and paths beyond Windows' old 260-character limit must
// reach the file system unchanged.
TEST_F(FilesTest, NonAsciiAndLongPathsWork) {
    std::string deep = dir;
    const std::string folder = "Kolvia Finder \u00e9t\u00e9 \u65e5\u672c \U0001F50D";
    // Six levels whose names mix non-ASCII characters, one of them four bytes long in UTF-8, with
    // 20 padding bytes each, so the full path ends well past 300 bytes.
    for (int i = 0; i < 6; ++i) {
        deep = files::joinPath(deep, folder + std::to_string(i) + std::string(20, 'x'));
        ASSERT_THAT(files::makeDirectory(deep, 0755), IsOk()) << deep;
    }
    // Guards the premise: if the names shrank, the test would no longer cross the old limit.
    ASSERT_GT(deep.size(), 300u);
    const std::string file = files::joinPath(deep, "lumox_\u00fc.img.gz");
    ASSERT_THAT(writeNew(file, "long"), IsOk());
    ASSERT_THAT(files::renameReplacing(file, file + ".done"), IsOk());
    EXPECT_EQ(readAll(file + ".done"), "long");
    EXPECT_THAT(files::listDirectory(deep), ::testing::Optional(Contains("lumox_\u00fc.img.gz.done")));
    // value_or keeps a missing file from being dereferenced; the comparison then sees a default
    // FileInfo's size instead.
    EXPECT_EQ(files::infoOf(file + ".done").value_or(files::FileInfo{}).size, 4);
    EXPECT_THAT(files::removeFile(file + ".done"), IsOk());
    EXPECT_FALSE(files::infoOf(file + ".done"));
}

TEST(Paths, SplitAndJoin) {
    const char sep = files::preferredSeparator();
    const std::string s(1, sep);
    struct Case {
        std::string path, dir, name;
    };
    // A bare name's folder is ".", a root keeps its separator, and a trailing separator leaves an
    // empty name.
    const Case cases[] = {
        {"a" + s + "b" + s + "c", "a" + s + "b", "c"},
        {"c", ".", "c"},
        {s + "c", s, "c"},
        {"a" + s, "a", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto [dir, name] = files::splitPath(c.path);
        EXPECT_EQ(dir, c.dir);
        EXPECT_EQ(name, c.name);
    }
    EXPECT_EQ(files::joinPath("a", "b"), "a" + s + "b");
    // joinPath adds no second separator, and an empty folder gives the name alone.
    EXPECT_EQ(files::joinPath("a" + s, "b"), "a" + s + "b");
    EXPECT_EQ(files::joinPath("", "b"), "b");
}

TEST(Environment, ReadsWhatWasSetInUtf8AndForgetsWhatWasRemoved) {
    const std::string value = "C:\\Users\\J\u00fcrgen\\\u65e5\u672c";
    setEnvironmentVariable("KOLVIA_TEST_VARIABLE", value);
    EXPECT_EQ(environmentVariable("KOLVIA_TEST_VARIABLE"), value);
    setEnvironmentVariable("KOLVIA_TEST_VARIABLE", std::nullopt);
    // A removed variable reads back as an empty string.
    EXPECT_EQ(environmentVariable("KOLVIA_TEST_VARIABLE"), "");
}

TEST(Random, SecureBytesAndNumbersVary) {
    std::array<unsigned char, 32> a{};
    std::array<unsigned char, 32> b{};
    ASSERT_THAT(secureRandomBytes(a), IsOk());
    ASSERT_THAT(secureRandomBytes(b), IsOk());
    // Two equal 32-byte draws are so unlikely that equality would mean the bytes are not random.
    EXPECT_NE(a, b);
    std::set<std::uint64_t> numbers;
    for (int i = 0; i < 100; ++i) numbers.insert(randomNumber());
    // 100 draws make 4950 pairs; for uniform 64-bit values a chance collision is about 4950 /
    // 2^64, near 3e-16.
    EXPECT_EQ(numbers.size(), 100u);
}

}  // namespace
}  // namespace kolvia
