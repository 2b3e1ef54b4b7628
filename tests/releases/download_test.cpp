// The byte-counting writer, temporary files, and download() on its own.
#include "releases/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server_env.h"
#include "tests/support/file_modes.h"
#include "tests/support/regex_matcher.h"
#include "tests/support/result_matchers.h"
#include "tests/support/system_texts.h"
#include "tests/support/temp_dir.h"

namespace kolvia::releases {
namespace {

namespace fs = std::filesystem;
using releaseserver::File;
using releaseserver::FileFault;
using test::ErrorIs;
using test::ErrorMessage;
using test::IsOk;
using test::MatchesRegex;
using test::TempDir;
using ::testing::ElementsAre;
using testing::freshServer;
using testing::halvoDir;
using ::testing::IsEmpty;

// Takes at most `limit` bytes per call and fails once `failAfter` bytes are in.
class FakeWriter : public Writer {
public:
    // limit caps the bytes taken in one call; failAfter is the running total at which writes start
    // failing.
    std::size_t limit = SIZE_MAX;
    std::size_t failAfter = SIZE_MAX;
    std::string got;

    // Trims the count so the total never passes failAfter, and returns that partial count with the
    // error. For example, with 3 bytes held, failAfter 5 and 5 bytes offered, it takes 2 and
    // reports "disk full".
    WriteResult write(std::span<const char> bytes) override {
        std::size_t n = std::min(bytes.size(), limit);
        WriteResult result;
        if (got.size() + n > failAfter) {
            n = failAfter - got.size();
            result.error = Error("disk full");
        }
        got.append(bytes.data(), n);
        result.count = n;
        return result;
    }
};

// Views the text's bytes without a terminating NUL, which is what Writer::write expects.
std::span<const char> bytes(std::string_view text) {
    return {text.data(), text.size()};
}

// Reports written/total after each write: 2/8 = 0.25, then 6/8 = 0.75, then 12/8, which is capped
// at 1.0. The written counter still holds all 12 bytes.
TEST(ProgressWriter, ReportsTheFractionCappedAtOne) {
    FakeWriter sink;
    std::vector<double> reports;
    progressWriter pw{.w = sink, .total = 8, .written = 0, .onProgress = [&](double f) { reports.push_back(f); }};
    EXPECT_EQ(pw.Write(bytes("ab")).count, 2u);
    EXPECT_EQ(pw.Write(bytes("cdef")).count, 4u);
    EXPECT_EQ(pw.Write(bytes("ghijkl")).count, 6u);  // more than expected: the fraction stays at 1
    EXPECT_THAT(reports, ElementsAre(0.25, 0.75, 1.0));
    EXPECT_EQ(pw.written, 12);
    EXPECT_EQ(sink.got, "abcdefghijkl");
}

// A total of 0 or -1 means the size is unknown: nothing is reported, but written still counts. A
// writer with an empty callback still passes bytes through.
TEST(ProgressWriter, UnknownTotalOrNoCallbackReportsNothing) {
    for (const std::int64_t total : {0, -1}) {
        FakeWriter sink;
        int calls = 0;
        progressWriter pw{.w = sink, .total = total, .written = 0, .onProgress = [&](double) { ++calls; }};
        pw.Write(bytes("abc"));
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(pw.written, 3);
    }
    FakeWriter sink;
    progressWriter silent{.w = sink, .total = 3, .written = 0, .onProgress = {}};
    EXPECT_EQ(silent.Write(bytes("abc")).count, 3u);
}

// With failAfter at 5, "abc" reports 3/10 = 0.3. Only 2 of "defgh" are taken, yet 5/10 = 0.5 is
// still reported, and the sink's error is returned unchanged.
TEST(ProgressWriter, CountsWhatWasWrittenBeforeAFailure) {
    FakeWriter sink;
    sink.failAfter = 5;
    std::vector<double> reports;
    progressWriter pw{.w = sink, .total = 10, .written = 0, .onProgress = [&](double f) { reports.push_back(f); }};
    ASSERT_FALSE(pw.Write(bytes("abc")).error);
    const WriteResult result = pw.Write(bytes("defgh"));
    EXPECT_EQ(result.count, 2u);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->message(), "disk full");
    EXPECT_EQ(pw.written, 5);
    EXPECT_THAT(reports, ElementsAre(0.3, 0.5));
}

TEST(TemporaryFile, IsCreatedExclusivelyForTheOwnerOnly) {
    TempDir dir;
    // A zero umask leaves the mode entirely to createTemporaryFile. The umask is restored before
    // the assertions, so a failing check cannot leave it changed.
    std::optional<test::ScopedUmask> umask(std::in_place, 0);
    auto first = createTemporaryFile(dir.path().string(), "halvo_ab-1.0.0.raucb");
    auto second = createTemporaryFile(dir.path().string(), "halvo_ab-1.0.0.raucb");
    umask.reset();
    ASSERT_THAT(first, IsOk());
    ASSERT_THAT(second, IsOk());
    // Two calls with the same name must give distinct paths in the same folder, named as the name,
    // a number, then ".part".
    EXPECT_NE(first->path, second->path);
    EXPECT_THAT(fs::path(first->path).filename().string(),
                MatchesRegex(R"(halvo_ab-1\.0\.0\.raucb\.(0|[1-9][0-9]*)\.part)"));
    EXPECT_EQ(fs::path(first->path).parent_path(), dir.path());
    // Permission bits are checked only where permissionBits yields a value.
    if (const auto bits = test::permissionBits(first->path)) {
        EXPECT_EQ(*bits, 0600u);
    }

    // A missing folder fails with the attempted file path and the system's missing-folder text.
    EXPECT_THAT(createTemporaryFile((dir / "missing").string(), "x"),
                ErrorMessage(MatchesRegex(".*missing.x\\.[0-9]+\\.part: " + test::missingFolderText())));
}

class DownloadTest : public ::testing::Test {
protected:
    releaseserver::ReleaseServer& server = freshServer();
    http::Client client;
    Context ctx = Context::background();
    TempDir dir;
    std::string target = (dir / "halvo_ab-1.0.0.raucb").string();
    std::string url = server.origin() + "/Kolvia/Halvo/halvo_ab-1.0.0.raucb";
    std::vector<double> reports;
    // Records every fraction so tests can check the reports' count, order and last value.
    Progress progress = [this](double f) { reports.push_back(f); };

    // Sorted so comparisons do not depend on directory order; a leftover ".part" file would show
    // up here.
    std::vector<std::string> filesInDir() const {
        std::vector<std::string> out;
        for (const auto& item : fs::directory_iterator(dir.path())) out.push_back(item.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// A size of 0 makes download rely on the response's declared length. Reports must never decrease
// and must end at exactly 1.0.
TEST_F(DownloadTest, WithoutSizeUsesTheDeclaredLength) {
    server.addFile(halvoDir, File{.name = "halvo_ab-1.0.0.raucb", .generatedSize = 100000});
    ASSERT_THAT(download(ctx, client, url, 0, target, progress), IsOk());
    EXPECT_EQ(fs::file_size(target), 100000u);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
}

// With neither a size nor a declared length, nothing is reported. The file must still match the
// generated bytes exactly.
TEST_F(DownloadTest, WithoutSizeOrDeclaredLengthThereIsNeitherProgressNorLengthTest) {
    server.addFile(halvoDir,
                   File{.name = "halvo_ab-1.0.0.raucb", .generatedSize = 100000, .fault = FileFault::NoLength});
    ASSERT_THAT(download(ctx, client, url, 0, target, progress), IsOk());
    EXPECT_EQ(fs::file_size(target), 100000u);
    EXPECT_THAT(reports, IsEmpty());
    std::ifstream in(target, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(content == releaseserver::generatedBytes(0, 100000));
}

// A 404 gives "HTTP 404 Not Found", and the temporary file is removed too.
TEST_F(DownloadTest, StatusOtherThan200IsHttpAndTheStatusText) {
    server.addFile(halvoDir, File{.name = "halvo_ab-1.0.0.raucb", .data = "x", .fault = FileFault::NotFound});
    EXPECT_THAT(download(ctx, client, url, 1, target, progress), ErrorMessage("HTTP 404 Not Found"));
    EXPECT_THAT(filesInDir(), IsEmpty());
}

// The server stalls after sending some bytes. The first progress report cancels the context, so
// download must return Cancelled and delete its partial file (1 << 20 = 1048576 bytes are
// expected).
TEST_F(DownloadTest, CancelledMidwayRemovesTheTemporaryFile) {
    server.addFile(halvoDir, File{.name = "halvo_ab-1.0.0.raucb", .generatedSize = 1 << 20, .fault = FileFault::Stall});
    auto [cancellable, cancel] = withCancel(ctx);
    Progress cancelOnFirstBytes = [&](double) { cancel(); };
    EXPECT_THAT(download(cancellable, client, url, 1 << 20, target, cancelOnFirstBytes), ErrorIs(ErrorCode::Cancelled));
    EXPECT_THAT(filesInDir(), IsEmpty());
}

}  // namespace
}  // namespace kolvia::releases
