// Latest against the loopback release server.
#include "releases/catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/http/client.h"
#include "core/quote.h"
#include "releases/sources.h"
#include "server_env.h"
#include "tests/support/result_matchers.h"

namespace kolvia::releases {
namespace {

using releaseserver::File;
using releaseserver::ListingFault;
using test::ErrorIs;
using test::ErrorMessage;
using test::IsOk;
using ::testing::ElementsAre;
using ::testing::Field;
using testing::freshServer;
using testing::halvoDir;
using testing::lumoxDir;
using ::testing::StartsWith;

// Joins kind and name, so the kind and the order of each release can be checked in one
// ElementsAre.
std::vector<std::string> names(const std::vector<Release>& releases) {
    std::vector<std::string> out;
    for (const Release& r : releases) out.push_back(r.Kind + " " + r.Name);
    return out;
}

class LatestTest : public ::testing::Test {
protected:
    releaseserver::ReleaseServer& server = freshServer();
    http::Client client;
    Context ctx = Context::background();
};

// 1.10.0 must beat 1.9.12, which a plain string comparison would get wrong. Size comes from the
// listing's 777, not from the 3-byte data, and HasChecksum is set by the listed ".sha256" sibling.
// The URL is the server origin plus the Lumox directory.
TEST_F(LatestTest, LumoxGivesItsNewestImageWithUrlAndListedSize) {
    server.addFile(lumoxDir, File{.name = "Lumox_v1.9.12-x86-64.img.gz", .data = "old"});
    server.addFile(lumoxDir, File{.name = "Lumox_v1.10.0-x86-64.img.gz", .data = "new", .listedSize = 777});
    server.addFile(lumoxDir, File{.name = "Lumox_v1.10.0-x86-64.img.gz.sha256", .data = "sum"});

    const auto got = Latest(ctx, client, "Lumox");
    ASSERT_THAT(got, IsOk());
    EXPECT_THAT(*got, ElementsAre(Release{.Type = "Lumox",
                                          .Kind = "lumox",
                                          .Version = "1.10.0",
                                          .Name = "Lumox_v1.10.0-x86-64.img.gz",
                                          .URL = server.origin() + "/Kolvia/Lumox/Lumox_v1.10.0-x86-64.img.gz",
                                          .Size = 777,
                                          .HasChecksum = true}));
    EXPECT_EQ(server.requestCount(lumoxDir), 1);
}

// The result order is tar, halvoimg, raucb, however the listing is ordered. A Lumox image in the
// Halvo directory is ignored.
TEST_F(LatestTest, HalvoKindsComeInFixedOrderWhateverTheListingOrder) {
    server.addFile(halvoDir, File{.name = "halvo_ab-2.0.0.raucb", .data = "b"});
    server.addFile(halvoDir, File{.name = "kolvia-halvo-1.0.0-amd64.tar", .data = "t"});
    server.addFile(halvoDir, File{.name = "Lumox_v9.0.0-x86-64.img.gz", .data = "not a Halvo file"});

    const auto two = Latest(ctx, client, "Halvo");
    ASSERT_THAT(two, IsOk());
    EXPECT_THAT(names(*two), ElementsAre("tar kolvia-halvo-1.0.0-amd64.tar", "raucb halvo_ab-2.0.0.raucb"));

    server.addFile(halvoDir, File{.name = "halvo-upgrade-to-2-1.5.0.halvoimg", .data = "i"});
    const auto three = Latest(ctx, client, "Halvo");
    ASSERT_THAT(three, IsOk());
    EXPECT_THAT(names(*three), ElementsAre("tar kolvia-halvo-1.0.0-amd64.tar",
                                           "halvoimg halvo-upgrade-to-2-1.5.0.halvoimg", "raucb halvo_ab-2.0.0.raucb"));
    EXPECT_EQ(server.requestCount(halvoDir), 2);  // one listing per call, nothing cached
}

// Each body is served as the raw listing. An empty array, null, or entries that do not match all
// give an empty list rather than an error; a directory entry is skipped even when its name
// matches.
TEST_F(LatestTest, ListingsWithoutMatchesGiveAnEmptyList) {
    struct Case {
        const char* what;
        std::string body;
    };
    const Case cases[] = {
        {"empty array", "[]"},
        {"null", "null"},
        {"no matching names",
         R"([{"name":"readme.txt","size":3},{"name":"Lumox_v1.2.3-x86-64.img.gz","is_dir":true}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.setListingFault(lumoxDir, ListingFault::Raw, c.body);
        const auto got = Latest(ctx, client, "Lumox");
        ASSERT_THAT(got, IsOk());
        EXPECT_TRUE(got->empty());
    }
}

// Type names match exactly and case-sensitively, so "lumox", "HALVO" and a trailing newline are
// unknown. The extra check on "Other" pins the quoted form to plain double quotes. No listing is
// fetched for any of them.
TEST_F(LatestTest, UnknownDeviceTypesFailWithoutARequest) {
    for (const char* type : {"Other", "", "lumox", "HALVO", "Lumox\n"}) {
        EXPECT_THAT(Latest(ctx, client, type), ErrorMessage("no releases for device type " + quote(type)));
    }
    EXPECT_THAT(Latest(ctx, client, "Other"), ErrorMessage(R"(no releases for device type "Other")"));
    EXPECT_EQ(server.totalRequests(), 0);
}

// A non-200 listing fails with the listing URL followed by the status.
TEST_F(LatestTest, StatusOtherThan200NamesTheListingUrl) {
    server.setListingFault(halvoDir, ListingFault::NotFound);
    EXPECT_THAT(Latest(ctx, client, "Halvo"), ErrorMessage(server.origin() + "/Kolvia/Halvo/: 404 Not Found"));
}

// A decoding failure names the listing URL and the decoder's reason: an object instead of an
// array, a string size, and a body that is no JSON at all.
TEST_F(LatestTest, UndecodableListingsNameTheUrlAndTheReason) {
    const std::string prefix = server.origin() + "/Kolvia/Lumox/: decoding listing: ";
    server.setListingFault(lumoxDir, ListingFault::NotArray);
    EXPECT_THAT(Latest(ctx, client, "Lumox"),
                ErrorMessage(prefix + "json: cannot unmarshal object into value of type []entry"));

    server.setListingFault(lumoxDir, ListingFault::Raw, R"([{"name":"Lumox_v1.2.3-x86-64.img.gz","size":"12"}])");
    EXPECT_THAT(Latest(ctx, client, "Lumox"),
                ErrorMessage(prefix + "json: cannot unmarshal string into field size of type int64"));

    server.setListingFault(lumoxDir, ListingFault::Raw, "<html>");
    EXPECT_THAT(Latest(ctx, client, "Lumox"), ErrorMessage(StartsWith(prefix + "parse error at line 1, column 1")));
}

// 400,000 nested arrays stop at depth 64. The second body repeats ",{}" until it reaches 4 MiB,
// which is 1,398,102 empty objects, and stops at 100,000 values.
TEST_F(LatestTest, HostileListingsStopAtABound) {
    const std::string prefix = server.origin() + "/Kolvia/Lumox/: decoding listing: ";
    server.setListingFault(lumoxDir, ListingFault::Raw, std::string(400'000, '[') + std::string(400'000, ']'));
    EXPECT_THAT(Latest(ctx, client, "Lumox"), ErrorMessage(prefix + "json: nested deeper than 64 levels"));

    std::string amplified = "[{}";
    while (amplified.size() < (4 << 20)) amplified += ",{}";
    server.setListingFault(lumoxDir, ListingFault::Raw, amplified + "]");
    EXPECT_THAT(Latest(ctx, client, "Lumox"), ErrorMessage(prefix + "json: more than 100000 values"));
}

// Invalid bytes do not fail the listing. The first name, with a stray byte after ".gz", no longer
// ends like an image and is dropped; the bad byte in the second entry's note does not stop that
// entry from being taken.
TEST_F(LatestTest, NamesThatAreNoUtf8AreReadWithReplacementCharacters) {
    server.setListingFault(lumoxDir, ListingFault::Raw,
                           "[{\"name\":\"Lumox_v9.9.9-x86-64.img.gz\xff\"},"
                           "{\"name\":\"Lumox_v1.2.3-x86-64.img.gz\",\"note\":\"f\xfcr alle\"}]");
    const auto got = Latest(ctx, client, "Lumox");
    ASSERT_THAT(got, IsOk());
    EXPECT_THAT(*got, ElementsAre(Field(&Release::Version, "1.2.3")));
}

// Only the first JSON value is read, so bytes after it are ignored.
TEST_F(LatestTest, TrailingBytesAfterTheListingAreIgnored) {
    server.setListingFault(lumoxDir, ListingFault::Raw, R"([{"name":"Lumox_v1.2.3-x86-64.img.gz","size":9}] garbage)");
    const auto got = Latest(ctx, client, "Lumox");
    ASSERT_THAT(got, IsOk());
    EXPECT_THAT(*got, ElementsAre(Field(&Release::Version, "1.2.3")));
}

TEST_F(LatestTest, AListingWhoseBodyNeverEndsIsReadAsSoonAsItHasCome) {
    server.addFile(halvoDir, File{.name = "kolvia-halvo-2.5.0-amd64.tar", .data = "x"});
    server.addFile(halvoDir, File{.name = "halvo_ab-2.6.0.raucb", .data = "x"});
    server.setListingFault(halvoDir, ListingFault::Unended);
    // The program gives the look-up 10 s; waiting for the body's end would use all of them.
    auto [deadlineCtx, cancel] = withTimeout(ctx, std::chrono::seconds(5));
    CancelOnExit guard(cancel);
    const auto start = Clock::now();
    const auto got = Latest(deadlineCtx, client, "Halvo");
    ASSERT_THAT(got, IsOk());
    EXPECT_THAT(*got, ElementsAre(Field(&Release::Kind, "tar"), Field(&Release::Kind, "raucb")));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
}

// The 10 s listing delay outlasts the 300 ms deadline, so Latest fails with DeadlineExceeded long
// before the delay ends.
TEST_F(LatestTest, SlowListingEndsWithTheCallersDeadline) {
    server.addFile(lumoxDir, File{.name = "Lumox_v1.2.3-x86-64.img.gz", .data = "x"});
    server.setListingDelay(lumoxDir, std::chrono::seconds(10));
    auto [deadlineCtx, cancel] = withTimeout(ctx, std::chrono::milliseconds(300));
    CancelOnExit guard(cancel);
    const auto start = Clock::now();
    EXPECT_THAT(Latest(deadlineCtx, client, "Lumox"), ErrorIs(ErrorCode::DeadlineExceeded));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST_F(LatestTest, CancelledContextFails) {
    auto [cancelled, cancel] = withCancel(ctx);
    cancel();
    EXPECT_THAT(Latest(cancelled, client, "Halvo"), ErrorIs(ErrorCode::Cancelled));
}

// Nothing answers on port 1 of 127.0.0.1. The host is put back before the assertion, so an early
// return from ASSERT_FALSE cannot leave later tests pointed at the dead port.
TEST_F(LatestTest, UnreachableServerGivesTheClientsError) {
    setReleaseHostForTesting("127.0.0.1:1");
    const auto got = Latest(ctx, client, "Lumox");
    setReleaseHostForTesting(server.host());
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().message(), ::testing::HasSubstr("127.0.0.1:1"));
}

}  // namespace
}  // namespace kolvia::releases
