// Cache::Download against the loopback release server: validation, hits, downloads, failures, pruning, locking.
#include "releases/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/quote.h"
#include "releases/catalogue.h"
#include "server_env.h"
#include "tests/support/file_modes.h"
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
using test::TempDir;
using ::testing::ElementsAre;
using testing::freshServer;
using testing::halvoDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::lumoxDir;
using ::testing::StartsWith;

// Two Lumox images of different versions, so the pruning test can show the older one going, plus
// one file of each of two Halvo kinds; other tests show Download accepting each of these names for
// its kind.
const std::string lumoxOld = "Lumox_v1.0.0-x86-64.img.gz";
const std::string lumoxNew = "Lumox_v1.1.0-x86-64.img.gz";
const std::string halvoTar = "kolvia-halvo-1.0.0-amd64.tar";
const std::string halvoBundle = "halvo_ab-1.0.0.raucb";

// Builds a Lumox release with no version or URL; Size is the listed size that Download compares
// with a cached copy and with the bytes it receives, and 0 stands for no listed size.
Release lumox(const std::string& name, std::int64_t size) {
    return Release{.Type = "Lumox", .Kind = "lumox", .Version = "", .Name = name, .URL = "", .Size = size};
}

// Binary mode keeps the bytes as given, so a file's size equals the length of `content` on every
// platform.
void writeFile(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// The extra parentheses around the first iterator stop the line from being read as a function
// declaration.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test gets the server from freshServer(), its own temporary root, and a cache whose
// directory has not been created yet.
class CacheTest : public ::testing::Test {
protected:
    releaseserver::ReleaseServer& server = freshServer();
    http::Client client;
    Context ctx = Context::background();
    // Must stay declared above `cache`: members are initialised in declaration order, and the
    // cache's path is built from `root`.
    TempDir root;
    // A directory that does not exist yet, as on a first start.
    Cache cache{(root / "Kolvia Finder" / "releases").string()};
    // Every fraction passed to `progress`, in call order; tests check that it rises, ends at 1.0,
    // or stays empty on a cache hit.
    std::vector<double> reports;
    Progress progress = [this](double f) { reports.push_back(f); };

    fs::path dir() const { return cache.Dir; }
    // The error_code overload makes a missing directory give an empty list instead of throwing.
    // Sorting is by bytes, so capitals come first: "Lumox_v1.1.0..." sorts before "halvo_ab...",
    // which sorts before "kolvia-halvo..." and then "notes.txt".
    std::vector<std::string> cached() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& item : fs::directory_iterator(dir(), ec)) out.push_back(item.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    void serveLumox(const std::string& name, std::string content, FileFault fault = FileFault::None) {
        server.addFile(lumoxDir, File{.name = name, .data = std::move(content), .fault = fault});
    }
};

// Covers a kind that belongs to the other type, a kind that does not fit the name, a capitalised
// kind, an empty kind, a path climbing out, a subdirectory, a ".part" name and an empty name. Each
// one fails with the quoted name before any directory, request or progress report is made.
TEST_F(CacheTest, InvalidReleasesFailBeforeTouchingAnything) {
    const Release cases[] = {
        {.Type = "Lumox", .Kind = "tar", .Version = "", .Name = halvoTar, .URL = "", .Size = 0},
        {.Type = "Halvo", .Kind = "lumox", .Version = "", .Name = lumoxNew, .URL = "", .Size = 0},
        {.Type = "Lumox", .Kind = "Lumox", .Version = "", .Name = lumoxNew, .URL = "", .Size = 0},
        {.Type = "Lumox", .Kind = "", .Version = "", .Name = lumoxNew, .URL = "", .Size = 0},
        {.Type = "Halvo", .Kind = "raucb", .Version = "", .Name = halvoTar, .URL = "", .Size = 0},
        {.Type = "Lumox", .Kind = "lumox", .Version = "", .Name = "../" + lumoxNew, .URL = "", .Size = 0},
        {.Type = "Lumox", .Kind = "lumox", .Version = "", .Name = "sub/" + lumoxNew, .URL = "", .Size = 0},
        {.Type = "Lumox", .Kind = "lumox", .Version = "", .Name = lumoxNew + ".part", .URL = "", .Size = 0},
        {.Type = "Lumox", .Kind = "lumox", .Version = "", .Name = "", .URL = "", .Size = 0},
    };
    // The trace adds kind and type to a failure, because the expected message holds only the name.
    for (const Release& release : cases) {
        SCOPED_TRACE(release.Kind + " " + release.Type + " " + release.Name);
        EXPECT_THAT(cache.Download(ctx, client, release, progress),
                    ErrorMessage("not a release file: " + quote(release.Name)));
    }
    EXPECT_FALSE(fs::exists(dir()));
    EXPECT_EQ(server.totalRequests(), 0);
    EXPECT_THAT(reports, IsEmpty());
}

TEST_F(CacheTest, DownloadsIntoANewDirectoryFromTheTablesUrl) {
    const std::string content = releaseserver::generatedBytes(0, 200000);
    serveLumox(lumoxNew, content);
    Release release = lumox(lumoxNew, 200000);
    release.URL = "https://downloads.elsewhere.example/evil/" + lumoxNew;  // never used

    // The umask is pinned to 022 only around the call, so the 0755 checked below does not depend
    // on the umask of whoever runs the tests.
    const auto path = [&] {
        test::ScopedUmask umask(022);
        return cache.Download(ctx, client, release, progress);
    }();
    ASSERT_THAT(path, IsOk());
    EXPECT_EQ(*path, (dir() / lumoxNew).string());
    // Compared inside EXPECT_TRUE, so a failure does not print two 200,000-byte strings.
    EXPECT_TRUE(readFile(*path) == content);
    EXPECT_EQ(server.requestCount(std::string(lumoxDir) + lumoxNew), 1);
    // The mode is checked only where permissionBits gives a value.
    if (const auto bits = test::permissionBits(dir().string())) {
        EXPECT_EQ(*bits, 0755u);
    }
    EXPECT_THAT(cached(), ElementsAre(lumoxNew));
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_EQ(reports.back(), 1.0);
}

// The 5 bytes on disk match the listed 5, so the copy is returned as it stands. Unlike a download,
// a hit removes neither the older Lumox image nor the leftover part file.
TEST_F(CacheTest, ACopyOfTheListedSizeIsAHitWithoutRequestProgressOrPruning) {
    fs::create_directories(dir());
    writeFile(dir() / lumoxNew, "12345");
    writeFile(dir() / lumoxOld, "old");
    writeFile(dir() / (halvoBundle + ".77.part"), "partial");
    serveLumox(lumoxNew, "other");

    const auto path = cache.Download(ctx, client, lumox(lumoxNew, 5), progress);
    ASSERT_THAT(path, IsOk());
    EXPECT_EQ(*path, (dir() / lumoxNew).string());
    EXPECT_EQ(readFile(*path), "12345");
    EXPECT_EQ(server.totalRequests(), 0);
    EXPECT_THAT(reports, IsEmpty());
    EXPECT_THAT(cached(), ElementsAre(lumoxOld, lumoxNew, halvoBundle + ".77.part"));
}

// The 9 bytes of "truncated" differ from the listed 17, so the file is fetched again; "the
// complete file" is exactly 17 bytes.
TEST_F(CacheTest, ACopyOfAnotherSizeIsDownloadedAgainAndReplaced) {
    fs::create_directories(dir());
    writeFile(dir() / lumoxNew, "truncated");
    serveLumox(lumoxNew, "the complete file");
    const auto path = cache.Download(ctx, client, lumox(lumoxNew, 17), progress);
    ASSERT_THAT(path, IsOk());
    EXPECT_EQ(readFile(*path), "the complete file");
    EXPECT_EQ(server.totalRequests(), 1);
}

// With no listed size, any copy on disk counts as a hit, whatever its length.
TEST_F(CacheTest, SizeZeroTakesAnyExistingCopy) {
    fs::create_directories(dir());
    writeFile(dir() / lumoxNew, "whatever is there");
    serveLumox(lumoxNew, "x");
    const auto path = cache.Download(ctx, client, lumox(lumoxNew, 0), progress);
    ASSERT_THAT(path, IsOk());
    EXPECT_EQ(readFile(*path), "whatever is there");
    EXPECT_EQ(server.totalRequests(), 0);
}

// With no listed size, the first download gets its total from the server's declared length and
// reports up to 1.0. The second has no declared length either, so the 70,000 bytes are kept
// unchecked and no progress is reported.
TEST_F(CacheTest, SizeZeroDownloadUsesTheDeclaredLengthAndWithoutOneChecksNothing) {
    serveLumox(lumoxNew, std::string(100000, 'a'));
    ASSERT_THAT(cache.Download(ctx, client, lumox(lumoxNew, 0), progress), IsOk());
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), 1.0);

    reports.clear();
    server.addFile(halvoDir, File{.name = halvoBundle, .generatedSize = 70000, .fault = FileFault::NoLength});
    const Release bundle{.Type = "Halvo", .Kind = "raucb", .Version = "", .Name = halvoBundle, .URL = "", .Size = 0};
    const auto path = cache.Download(ctx, client, bundle, progress);
    ASSERT_THAT(path, IsOk());
    EXPECT_EQ(fs::file_size(*path), 70000u);
    EXPECT_THAT(reports, IsEmpty());
}

// The failed download leaves the earlier copy intact and no part file beside it.
TEST_F(CacheTest, FewerBytesThanListedLeaveNothingBehind) {
    fs::create_directories(dir());
    writeFile(dir() / lumoxNew, "stale copy");
    // The server declares and sends 100 bytes; the listing said 110.
    serveLumox(lumoxNew, std::string(100, 'x'));
    EXPECT_THAT(cache.Download(ctx, client, lumox(lumoxNew, 110), progress),
                ErrorMessage("downloading " + lumoxNew + ": got 100 of 110 bytes"));
    EXPECT_THAT(cached(), ElementsAre(lumoxNew));
    EXPECT_EQ(readFile(dir() / lumoxNew), "stale copy");
}

// Receiving 100 of 90 bytes would be a fraction of 1.11, yet the last report stays at or below
// 1.0.
TEST_F(CacheTest, MoreBytesThanListedFail) {
    serveLumox(lumoxNew, std::string(100, 'x'));
    EXPECT_THAT(cache.Download(ctx, client, lumox(lumoxNew, 90), progress),
                ErrorMessage("downloading " + lumoxNew + ": got 100 of 90 bytes"));
    EXPECT_THAT(cached(), IsEmpty());
    EXPECT_LE(reports.back(), 1.0);
}

// The client's own error comes after the "downloading <name>: " prefix; the directory was made,
// but no partial file stays in it.
TEST_F(CacheTest, BodyShorterThanDeclaredFailsWithTheClientsErrorAndLeavesNothing) {
    serveLumox(lumoxNew, std::string(100000, 'x'), FileFault::ShortBody);
    const auto got = cache.Download(ctx, client, lumox(lumoxNew, 100000), progress);
    EXPECT_THAT(got, ErrorMessage(StartsWith("downloading " + lumoxNew + ": ")));
    EXPECT_TRUE(fs::exists(dir()));  // attempted downloads leave the directory
    EXPECT_THAT(cached(), IsEmpty());
}

TEST_F(CacheTest, MissingFileFailsWithTheStatus) {
    serveLumox(lumoxNew, "x", FileFault::NotFound);
    EXPECT_THAT(cache.Download(ctx, client, lumox(lumoxNew, 1), progress),
                ErrorMessage("downloading " + lumoxNew + ": HTTP 404 Not Found"));
    EXPECT_TRUE(fs::exists(dir()));
    EXPECT_THAT(cached(), IsEmpty());
}

// A regular file stands where the directory must go. The mkdir error names that file and is not
// given the "downloading" prefix, and no request is sent.
TEST_F(CacheTest, DirectoryThatCannotBeCreatedFailsUnwrapped) {
    writeFile(root / "file", "in the way");
    Cache blocked((root / "file" / "releases").string());
    serveLumox(lumoxNew, "x");
    EXPECT_THAT(blocked.Download(ctx, client, lumox(lumoxNew, 1), progress),
                ErrorMessage(StartsWith("mkdir " + (root / "file").string() + ": " + test::notAFolderText())));
    EXPECT_EQ(server.totalRequests(), 0);
}

// The stalled 1 MiB body keeps Download waiting until the other thread cancels after 200 ms. The
// result must keep its Cancelled code under the "downloading" prefix.
TEST_F(CacheTest, CancellationIsRecognisableThroughThePrefix) {
    server.addFile(lumoxDir, File{.name = lumoxNew, .generatedSize = 1 << 20, .fault = FileFault::Stall});
    auto [cancellable, cancel] = withCancel(ctx);
    std::thread canceller([&, cancelFn = cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancelFn();
    });
    const auto got = cache.Download(cancellable, client, lumox(lumoxNew, 1 << 20), progress);
    // Joined before the checks, so the canceller has finished whatever the outcome.
    canceller.join();
    EXPECT_THAT(got, ErrorIs(ErrorCode::Cancelled));
    EXPECT_THAT(got, ErrorMessage(StartsWith("downloading " + lumoxNew + ": ")));
    EXPECT_THAT(cached(), IsEmpty());
}

// Only files of the downloaded kind are pruned, together with every part file, whatever its kind;
// the Halvo files and the unrelated text file stay.
TEST_F(CacheTest, ADownloadPrunesOlderFilesOfItsKindAndEveryPartFile) {
    fs::create_directories(dir());
    for (const std::string& name : {lumoxOld, std::string("Lumox_v9.9.9-x86-64.img.gz"), halvoTar, halvoBundle,
                                    halvoBundle + ".4242.part", std::string("notes.txt")}) {
        writeFile(dir() / name, "old");
    }
    serveLumox(lumoxNew, "new");
    ASSERT_THAT(cache.Download(ctx, client, lumox(lumoxNew, 3), progress), IsOk());
    // Any other Lumox image goes, even a higher version: the cache keeps what was last fetched.
    EXPECT_THAT(cached(), ElementsAre(lumoxNew, halvoBundle, halvoTar, "notes.txt"));
}

// Both threads ask for the same slow 300,000-byte file at once. One request must serve both, and
// each thread gets the same path.
TEST_F(CacheTest, ConcurrentDownloadsOfOneReleaseFetchItOnce) {
    server.addFile(lumoxDir, File{.name = lumoxNew, .generatedSize = 300000, .delay = std::chrono::milliseconds(300)});
    const Release release = lumox(lumoxNew, 300000);
    // Starting as failures means a thread that never assigned its result fails the IsOk check.
    Result<std::string> results[2] = {fail("not run"), fail("not run")};
    std::vector<std::thread> threads;
    for (auto& result : results) {
        threads.emplace_back([&] { result = cache.Download(ctx, client, release, {}); });
    }
    for (auto& t : threads) t.join();
    for (const auto& result : results) {
        ASSERT_THAT(result, IsOk());
        EXPECT_EQ(*result, (dir() / lumoxNew).string());
    }
    EXPECT_EQ(server.requestCount(std::string(lumoxDir) + lumoxNew), 1);
    EXPECT_EQ(fs::file_size(dir() / lumoxNew), 300000u);
}

// Latest picks the 1.0.10 bundle over 1.0.0, and the bytes on disk equal the server's generated
// 6,000 bytes, so the listed release feeds Download directly.
TEST_F(CacheTest, TheNewestListedReleaseDownloadsEndToEnd) {
    server.addFile(halvoDir, File{.name = "halvo_ab-1.0.0.raucb", .generatedSize = 5000});
    server.addFile(halvoDir, File{.name = "halvo_ab-1.0.10.raucb", .generatedSize = 6000});
    const auto latest = Latest(ctx, client, "Halvo");
    ASSERT_THAT(latest, IsOk());
    ASSERT_EQ(latest->size(), 1u);
    const auto path = cache.Download(ctx, client, latest->front(), progress);
    ASSERT_THAT(path, IsOk());
    EXPECT_TRUE(readFile(*path) == releaseserver::generatedBytes(0, 6000));
}

}  // namespace
}  // namespace kolvia::releases
