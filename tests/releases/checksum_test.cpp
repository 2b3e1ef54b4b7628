// Published checksums: the side file's forms, the SHA-256 itself, and Cache::Download checking downloads and
// cached copies against the loopback release server's side files.
#include "releases/checksum.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "releases/cache.h"
#include "releases/catalogue.h"
#include "releases/sha256.h"
#include "server_env.h"
#include "tests/support/result_matchers.h"
#include "tests/support/system_texts.h"
#include "tests/support/temp_dir.h"

namespace kolvia::releases {
namespace {

namespace fs = std::filesystem;
using releaseserver::Checksum;
using releaseserver::File;
using test::ErrorMessage;
using test::IsOk;
using ::testing::ElementsAre;
using testing::freshServer;
using ::testing::IsEmpty;
using testing::lumoxDir;

const std::string name = "Lumox_v1.4.0-x86-64.img.gz";
// SHA-256 of "abc".
const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Feeding "a", "" and "bc" in three updates must give the same digest as "abc" at once, so an
// empty update changes nothing and a split point never matters.
TEST(Sha256, KnownDigestsWhateverTheChunking) {
    Sha256 empty;
    EXPECT_THAT(empty.finishHex(),
                ::testing::Optional(std::string("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")));
    Sha256 pieces;
    pieces.update("a");
    pieces.update("");
    pieces.update("bc");
    EXPECT_EQ(pieces.finishHex().value(), abc);

    test::TempDir dir;
    std::ofstream(dir / "abc") << "abc";
    // sha256OfFile reads the file from disk; for a missing file it fails with "open ", the path,
    // and the system's own missing-file text.
    EXPECT_EQ(sha256OfFile(Context::background(), (dir / "abc").string()).value(), abc);
    EXPECT_THAT(sha256OfFile(Context::background(), (dir / "absent").string()),
                ErrorMessage("open " + (dir / "absent").string() + ": " + test::missingFileText()));
}

// Each form yields the lower-case digest, even the upper-case one. With several lines, only the
// line naming the release counts, and a path before the name is allowed. A repeated line with the
// same digest is accepted.
TEST(ChecksumFile, AcceptedForms) {
    const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    // Sixty-four zeros are a well-formed digest for another file, so the multi-line case shows
    // that line is skipped rather than refused.
    const std::string other = std::string(64, '0');
    const std::pair<std::string, std::string> cases[] = {
        {abc + "  " + name + "\n", "sha256sum's text mode"},
        {abc + " *" + name + "\n", "sha256sum's binary mode"},
        {abc + "\t" + name, "a tab and no newline"},
        {abc + "  dist/releases/" + name + "\r\n", "a path and a CR LF"},
        {abc, "a bare digest"},
        {"\n  " + abc + "  \n\n", "a bare digest between blank lines"},
        {upper + "  " + name + "\n", "upper-case digits"},
        {other + "  kolvia-halvo-1.0.0-amd64.tar\n" + abc + "  " + name + "\n", "the line naming the release"},
        {abc + "  " + name + "\n" + abc + "  ./" + name + "\n", "the same digest twice"},
    };
    for (const auto& [text, what] : cases) {
        SCOPED_TRACE(what);
        EXPECT_THAT(parseChecksumFile(text, name), ::testing::Optional(abc));
    }
}

// Whitespace-only text counts as empty. A digest of 63 or 65 characters, a non-hex digit, or a
// binary-mode star with no name is refused with the line quoted. A bare digest is accepted only as
// the sole non-blank line. The name must match exactly, so a ".bak" suffix does not count. Two
// different digests for the release are refused.
TEST(ChecksumFile, RefusedForms) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "empty"},
        {" \n\t\n", "empty"},
        {abc.substr(1), "not a SHA-256 checksum line: \"" + abc.substr(1) + "\""},
        {abc + "0", "not a SHA-256 checksum line: \"" + abc + "0\""},
        {"g" + abc.substr(1), "not a SHA-256 checksum line: \"g" + abc.substr(1) + "\""},
        {abc + "  *", "not a SHA-256 checksum line: \"" + abc + "  *\""},
        {"<html>" + std::string(200, 'x'), "not a SHA-256 checksum line: \"<html>" + std::string(74, 'x') + "\""},
        {abc + "\n" + abc + "\n", "a bare digest among 2 lines"},
        {abc + "  Lumox_v1.3.0-x86-64.img.gz\n", "no checksum for \"" + name + "\""},
        {abc + "  " + name + ".bak\n", "no checksum for \"" + name + "\""},
        {abc + "  " + name + "\n" + std::string(64, 'f') + "  " + name + "\n",
         "two different checksums for \"" + name + "\""},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        EXPECT_THAT(parseChecksumFile(text, name), ErrorMessage(message));
    }
}

// Each test gets the shared server emptied by freshServer and a cache rooted in its own temporary
// "releases" folder.
class CacheChecksumTest : public ::testing::Test {
protected:
    releaseserver::ReleaseServer& server = freshServer();
    http::Client client;
    Context ctx = Context::background();
    test::TempDir root;
    Cache cache{(root / "releases").string()};
    fs::path cached() const { return root / "releases" / name; }
    // The error_code overload yields no entries instead of throwing when the cache folder was
    // never created, so an empty result also covers that case.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& item : fs::directory_iterator(root / "releases", ec))
            out.push_back(item.path().filename().string());
        return out;
    }

    // Returns the served file so a test can compute the digest the server would publish for it.
    File serve(Checksum checksum, std::string content = "the release") {
        File file{.name = name, .data = std::move(content), .checksum = checksum};
        server.addFile(lumoxDir, file);
        return file;
    }
    // The release as the catalogue lists it, side file included.
    Release listed() {
        // Expects exactly one Lumox release. On failure it returns an empty Release, so the test
        // goes on with the failure already recorded.
        auto latest = Latest(ctx, client, "Lumox");
        EXPECT_THAT(latest, IsOk());
        EXPECT_EQ(latest.value_or(std::vector<Release>{}).size(), 1u);
        return latest && !latest->empty() ? latest->front() : Release{};
    }
    int fileRequests() const { return server.requestCount(std::string(lumoxDir) + name); }
    // The side file is requested at the release's own path with ".sha256" appended.
    int sideRequests() const { return server.requestCount(std::string(lumoxDir) + name + ".sha256"); }
};

TEST_F(CacheChecksumTest, TheListingTellsWhetherASideFileIsPublished) {
    serve(Checksum::None);
    EXPECT_FALSE(listed().HasChecksum);
    // clear() drops the earlier files, so each listing below sees only what was added after it.
    server.clear();
    // A directory carrying the side file's name must not count as a published checksum.
    server.addFile(lumoxDir, File{.name = name + ".sha256", .isDir = true});
    serve(Checksum::None);
    EXPECT_FALSE(listed().HasChecksum) << "a directory of that name is no side file";
    server.clear();
    serve(Checksum::Correct);
    EXPECT_TRUE(listed().HasChecksum);
}

TEST_F(CacheChecksumTest, AMatchingDownloadGetsItsNameAndACachedCopyIsCheckedAgain) {
    serve(Checksum::Correct);
    const Release release = listed();
    const auto path = cache.Download(ctx, client, release, {});
    ASSERT_THAT(path, IsOk());
    EXPECT_EQ(*path, cached().string());
    EXPECT_EQ(fileRequests(), 1);
    EXPECT_EQ(sideRequests(), 1);

    // A hit reads the side file again and hashes the copy; it is not fetched again.
    ASSERT_THAT(cache.Download(ctx, client, release, {}), IsOk());
    // The release itself was not requested again, yet the side file was, which shows the hit was
    // checked.
    EXPECT_EQ(fileRequests(), 1);
    EXPECT_EQ(sideRequests(), 2);

    // A copy of the right size but other content is replaced by a fresh, checked download.
    std::ofstream(cached(), std::ios::trunc) << "the relea5e";
    // "the relea5e" has the same 11 bytes as "the release", so only the hash tells them apart. The
    // second file request shows the copy was replaced.
    ASSERT_THAT(cache.Download(ctx, client, release, {}), IsOk());
    EXPECT_EQ(fileRequests(), 2);
    std::ifstream in(cached());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the release");
}

TEST_F(CacheChecksumTest, AMismatchLeavesNothingUnderTheReleaseName) {
    const File file = serve(Checksum::Wrong);
    const Release release = listed();
    // Checksum::Wrong publishes the true digest with its first digit changed. For example, a
    // leading 'b' becomes '0', and a leading '0' becomes '1', so the two can never be equal.
    std::string published = sha256Hex(file);
    published[0] = published[0] == '0' ? '1' : '0';
    const std::string message =
        "release " + name + " failed its checksum: expected " + published + ", got " + sha256Hex(file);

    EXPECT_THAT(cache.Download(ctx, client, release, {}), ErrorMessage(message));
    EXPECT_EQ(fileRequests(), 1);
    // Only one fetch is made, and the cache folder is left empty.
    EXPECT_THAT(files(), IsEmpty()) << "neither the file nor its partial download stays";

    // A cached copy that fails too is removed before the fresh download fails in the same way.
    std::ofstream(cached()) << "the release";
    // "the release" is the served content, so this cached copy hashes to the true digest. It fails
    // the published one, is deleted, and the refetch fails with the same message.
    EXPECT_THAT(cache.Download(ctx, client, release, {}), ErrorMessage(message));
    EXPECT_THAT(files(), IsEmpty());
}

// Each case fails with the side file's name as a prefix. Zero requests for the release show that
// the side file is read and parsed before any download starts.
TEST_F(CacheChecksumTest, AnUnreadableSideFileFailsBeforeTheDownload) {
    const std::string prefix = "reading the checksum file " + name + ".sha256: ";
    const std::pair<Checksum, std::string> cases[] = {
        {Checksum::NotFound, prefix + "HTTP 404 Not Found"},
        {Checksum::Garbage, prefix + "not a SHA-256 checksum line: \"checksums are published on request\""},
        {Checksum::Huge, prefix + "larger than 4096 bytes"},
    };
    for (const auto& [checksum, message] : cases) {
        SCOPED_TRACE(message);
        server.clear();
        serve(checksum);
        EXPECT_THAT(cache.Download(ctx, client, listed(), {}), ErrorMessage(message));
        EXPECT_EQ(fileRequests(), 0);
        EXPECT_THAT(files(), IsEmpty());
    }
}

// With no side file, even a corrupted copy of the right size is reused. There is one download, no
// side-file request, and only the release in the folder.
TEST_F(CacheChecksumTest, WithoutASideFileNothingIsChecked) {
    serve(Checksum::None);
    Release release = listed();
    ASSERT_THAT(cache.Download(ctx, client, release, {}), IsOk());
    std::ofstream(cached(), std::ios::trunc) << "the relea5e";
    ASSERT_THAT(cache.Download(ctx, client, release, {}), IsOk());
    EXPECT_EQ(fileRequests(), 1);
    EXPECT_EQ(sideRequests(), 0);
    EXPECT_THAT(files(), ElementsAre(name));
}

}  // namespace
}  // namespace kolvia::releases
