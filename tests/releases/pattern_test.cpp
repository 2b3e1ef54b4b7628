// Choosing the newest file of a kind from a listing, and reading listings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "releases/catalogue.h"
#include "releases/sources.h"
#include "tests/support/result_matchers.h"

namespace kolvia::releases {
namespace {

using test::ErrorMessage;
using test::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Listing entries get a default size of 100 for files and 0 for directories; only IsDir and the
// name matter to newest.
entry file(std::string name, std::int64_t size = 100) {
    return entry{.Name = std::move(name), .Size = size, .IsDir = false};
}
entry dir(std::string name) {
    return entry{.Name = std::move(name), .Size = 0, .IsDir = true};
}

struct NewestCase {
    const char* what;
    const char* kind;
    std::vector<entry> listing;
    // When name is empty, newest must return nothing and version is not checked.
    std::optional<std::string> name;  // the chosen item, or none
    std::string version;
};

class NewestTest : public ::testing::TestWithParam<NewestCase> {};

TEST_P(NewestTest, ChoosesTheNewestMatchingFile) {
    const NewestCase& c = GetParam();
    const std::optional<Release> got = newest(c.kind, c.listing);
    if (!c.name) {
        EXPECT_EQ(got, std::nullopt);
        return;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Name, *c.name);
    EXPECT_EQ(got->Version, c.version);
}

// Twenty nines is larger than the int64 maximum, 9223372036854775807.
const std::string tooLarge = "99999999999999999999";  // beyond 64 bits

INSTANTIATE_TEST_SUITE_P(
    Listings, NewestTest,
    ::testing::Values(
        NewestCase{"numbers compare as numbers, not text",
                   "lumox",
                   {file("Lumox_v1.9.12-x86-64.img.gz"), file("Lumox_v1.10.0-x86-64.img.gz")},
                   "Lumox_v1.10.0-x86-64.img.gz",
                   "1.10.0"},
        NewestCase{"major decides before minor and patch",
                   "lumox",
                   {file("Lumox_v2.0.0-x86-64.img.gz"), file("Lumox_v1.99.99-x86-64.img.gz")},
                   "Lumox_v2.0.0-x86-64.img.gz",
                   "2.0.0"},
        NewestCase{"patch decides last",
                   "raucb",
                   {file("halvo_ab-3.1.2.raucb"), file("halvo_ab-3.1.10.raucb")},
                   "halvo_ab-3.1.10.raucb",
                   "3.1.10"},
        NewestCase{"leading zeros are read away, the name stays as listed",
                   "lumox",
                   {file("Lumox_v01.02.003-x86-64.img.gz")},
                   "Lumox_v01.02.003-x86-64.img.gz",
                   "1.2.3"},
        NewestCase{"equal versions keep the first listed",
                   "lumox",
                   {file("Lumox_v1.2.3-x86-64.img.gz"), file("Lumox_v01.2.3-x86-64.img.gz")},
                   "Lumox_v1.2.3-x86-64.img.gz",
                   "1.2.3"},
        NewestCase{"equal versions keep the first listed, other order",
                   "lumox",
                   {file("Lumox_v01.2.3-x86-64.img.gz"), file("Lumox_v1.2.3-x86-64.img.gz")},
                   "Lumox_v01.2.3-x86-64.img.gz",
                   "1.2.3"},
        NewestCase{"a matching directory is never chosen",
                   "lumox",
                   {dir("Lumox_v9.0.0-x86-64.img.gz"), file("Lumox_v1.0.0-x86-64.img.gz")},
                   "Lumox_v1.0.0-x86-64.img.gz",
                   "1.0.0"},
        NewestCase{"only a directory gives none", "tar", {dir("kolvia-halvo-1.0.0-amd64.tar")}, std::nullopt, ""},
        NewestCase{"lower-case first letter", "lumox", {file("lumox_v1.2.3-x86-64.img.gz")}, std::nullopt, ""},
        NewestCase{"two numbers", "lumox", {file("Lumox_v1.2-x86-64.img.gz")}, std::nullopt, ""},
        NewestCase{"an extra ending", "lumox", {file("Lumox_v1.2.3-x86-64.img.gz.sha256")}, std::nullopt, ""},
        NewestCase{"a prefix", "lumox", {file("old/Lumox_v1.2.3-x86-64.img.gz")}, std::nullopt, ""},
        NewestCase{"a trailing newline", "lumox", {file("Lumox_v1.2.3-x86-64.img.gz\n")}, std::nullopt, ""},
        NewestCase{"a non-ASCII digit", "lumox", {file("Lumox_v1.\xd9\xa2.3-x86-64.img.gz")}, std::nullopt, ""},
        NewestCase{"a name of another kind", "halvoimg", {file("halvo_ab-1.0.0.raucb")}, std::nullopt, ""},
        NewestCase{"an empty listing", "tar", {}, std::nullopt, ""},
        NewestCase{"an unknown kind", "Lumox", {file("Lumox_v1.2.3-x86-64.img.gz")}, std::nullopt, ""},
        NewestCase{"a number beyond 64 bits reads as the largest",
                   "tar",
                   {file("kolvia-halvo-" + tooLarge + ".0.0-amd64.tar"), file("kolvia-halvo-5.0.0-amd64.tar")},
                   "kolvia-halvo-" + tooLarge + ".0.0-amd64.tar",
                   "9223372036854775807.0.0"},
        NewestCase{"a number beyond 64 bits ties with the largest",
                   "tar",
                   {file("kolvia-halvo-9223372036854775807.1.0-amd64.tar"),
                    file("kolvia-halvo-" + tooLarge + ".1.0-amd64.tar")},
                   "kolvia-halvo-9223372036854775807.1.0-amd64.tar",
                   "9223372036854775807.1.0"}),
    [](const auto& param) {
        // Test names may hold only letters, digits and underscores, so each other character
        // becomes '_'. For example, "numbers compare as numbers, not text" becomes
        // "numbers_compare_as_numbers__not_text", with the comma and space each replaced.
        std::string name = param.param.what;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

// Besides the version and name, newest takes the Type from the kind's source, builds the URL from
// the source's base and the name, and copies Size from the listing entry.
TEST(Newest, FillsTheReleaseFromTheKindsSource) {
    const std::optional<Release> got = newest("halvoimg", {file("halvo-upgrade-to-2-2.0.1.halvoimg", 4096)});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (Release{.Type = "Halvo",
                             .Kind = "halvoimg",
                             .Version = "2.0.1",
                             .Name = "halvo-upgrade-to-2-2.0.1.halvoimg",
                             .URL = "https://" + releaseHost() + "/Kolvia/Halvo/halvo-upgrade-to-2-2.0.1.halvoimg",
                             .Size = 4096}));
}

// Each kind has a fixed type and folder. Each pattern matches its own example and none of the
// others', so no file name can be claimed by two kinds.
TEST(Sources, EveryKindHasItsTypeDirectoryAndPattern) {
    struct Case {
        std::string_view kind, devType, path, example;
    };
    const Case cases[] = {
        {"lumox", "Lumox", "/Kolvia/Lumox/", "Lumox_v1.2.3-x86-64.img.gz"},
        {"tar", "Halvo", "/Kolvia/Halvo/", "kolvia-halvo-1.2.3-amd64.tar"},
        {"halvoimg", "Halvo", "/Kolvia/Halvo/", "halvo-upgrade-to-2-1.2.3.halvoimg"},
        {"raucb", "Halvo", "/Kolvia/Halvo/", "halvo_ab-1.2.3.raucb"},
    };
    // kinds must list exactly these four, in this order.
    ASSERT_EQ(kinds.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(kinds[i], c.kind);
        const Source* source = sourceOf(c.kind);
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(source->devType, c.devType);
        EXPECT_EQ(source->base(), "https://" + releaseHost() + std::string(c.path));
        for (const Case& other : cases) {
            EXPECT_EQ(source->file->matches(other.example), other.kind == c.kind) << other.example;
        }
    }
    // Lookup is case-sensitive, and an empty kind has no source.
    EXPECT_EQ(sourceOf("LUMOX"), nullptr);
    EXPECT_EQ(sourceOf(""), nullptr);
}

TEST(ReleaseJson, KeysInFieldOrderWithHtmlCharactersEscaped) {
    const Release release{.Type = "Lumox",
                          .Kind = "lumox",
                          .Version = "1.2.3",
                          .Name = "Lumox_v1.2.3-x86-64.img.gz",
                          .URL = "https://h/a?b=<c>&d",
                          .Size = 12345678901};
    EXPECT_EQ(json::dump(toJson(release)),
              R"({"type":"Lumox","kind":"lumox","version":"1.2.3","name":"Lumox_v1.2.3-x86-64.img.gz",)"
              R"("url":"https://h/a?b=\u003cc\u003e\u0026d","size":12345678901})");
}

// Keys are matched regardless of letter case, and unknown members are ignored. A null size reads
// as 0, and a null element or {} becomes an entry with an empty name, size 0 and IsDir false.
TEST(ParseListing, ReadsItemsIgnoringUnknownMembersAndLetterCase) {
    const auto listing = parseListing(R"([{"name":"a","size":5,"is_dir":false,"mode":420,"url":"./a"},)"
                                      R"({"NAME":"b","Is_Dir":true},{"name":"c","size":null},null,{}])");
    ASSERT_THAT(listing, IsOk());
    ASSERT_EQ(listing->size(), 5u);
    EXPECT_EQ((*listing)[0].Name, "a");
    EXPECT_EQ((*listing)[0].Size, 5);
    EXPECT_EQ((*listing)[1].Name, "b");
    EXPECT_TRUE((*listing)[1].IsDir);
    EXPECT_EQ((*listing)[2].Size, 0);
    EXPECT_EQ((*listing)[3].Name, "");
    EXPECT_FALSE((*listing)[4].IsDir);
}

// Parsing stops after the first JSON value, so trailing text is ignored. A top-level null gives an
// empty listing rather than an error.
TEST(ParseListing, ReadsOnlyTheFirstValue) {
    const auto listing = parseListing(R"([{"name":"a"}] trailing {not json)");
    ASSERT_THAT(listing, IsOk());
    EXPECT_EQ(listing->size(), 1u);

    const auto null = parseListing("null");
    ASSERT_THAT(null, IsOk());
    EXPECT_TRUE(null->empty());
}

// A value of the wrong type is refused with the field and the expected type named. A fractional
// size is refused too, even though it is a number.
TEST(ParseListing, RejectsWhatIsNotAnArrayOfItems) {
    struct Case {
        const char* body;
        const char* message;
    };
    const Case cases[] = {
        {R"({"name":"a"})", "json: cannot unmarshal object into value of type []entry"},
        {R"("text")", "json: cannot unmarshal string into value of type []entry"},
        {R"([1])", "json: cannot unmarshal number into value of type entry"},
        {R"([{"name":"a","size":"12"}])", "json: cannot unmarshal string into field size of type int64"},
        {R"([{"name":7}])", "json: cannot unmarshal number into field name of type string"},
        {R"([{"is_dir":"yes"}])", "json: cannot unmarshal string into field is_dir of type bool"},
        {R"([{"size":1.5}])", "json: cannot unmarshal number 1.5 into field size of type int64"},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(parseListing(c.body), ErrorMessage(std::string(c.message))) << c.body;
    }
    EXPECT_THAT(parseListing(""), ErrorMessage(HasSubstr("unexpected end of input")));
    // `[{"name":` is 9 characters long, so the error falls at column 10, just past the end of the
    // input.
    EXPECT_THAT(parseListing("[{\"name\":"),
                ErrorMessage(StartsWith("parse error at line 1, column 10: syntax error")));
}

}  // namespace
}  // namespace kolvia::releases
