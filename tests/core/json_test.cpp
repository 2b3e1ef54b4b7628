/*
 * Tests the JSON helpers: compact dumping in member order, member lookup and typed reads in any
 * letter case, parsing under depth, value-count and memory limits, and repair of text that is not
 * valid UTF-8. It also tests FirstValueEnd, which finds where the first value in a stream ends as
 * pieces of it arrive. parse reads the whole text while parseFirstValue stops after the first
 * value. The FirstValueEnd test checks that cutting the text at the found end does not change what
 * parseFirstValue returns.
 */
#include "core/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "core/json_value_end.h"
#include "tests/support/result_matchers.h"

namespace kolvia::json {
namespace {

using test::ErrorMessage;
using test::IsOk;
using ::testing::HasSubstr;

TEST(JsonDump, IsCompactKeepsMemberOrderAndEscapesHtmlCharacters) {
    OrderedJson value;
    value["version"] = "<b>1.2</b> & more";
    value["ip"] = "10.0.0.7";
    value["size"] = 42;
    EXPECT_EQ(dump(value), R"({"version":"\u003cb\u003e1.2\u003c/b\u003e \u0026 more","ip":"10.0.0.7","size":42})");
}

TEST(JsonDump, WritesNumbersAsTheShortestPlainDecimal) {
    // Plain decimal from 1e-6 up to just below 1e21, exponent form outside that range; each number
    // takes the fewest digits that read back to the same double, as 0.1 + 0.2 shows, and infinity
    // is written as null.
    const std::pair<double, std::string> cases[] = {
        {0.0, "0"},
        {1.0, "1"},
        {0.5, "0.5"},
        {0.00001, "0.00001"},
        {0.000001, "0.000001"},
        {0.0000001, "1e-7"},
        {1.5e-10, "1.5e-10"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3, "0.3333333333333333"},
        {-0.25, "-0.25"},
        {123456789.0, "123456789"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    // The number is printed on failure to show which case broke.
    for (const auto& [number, text] : cases) EXPECT_EQ(dump(OrderedJson(number)), text) << number;
    // As an event's payload carries them, inside objects and arrays.
    const OrderedJson progress{{"ip", "10.0.0.7"}, {"stage", "upload"}, {"done", 1.0}, {"steps", {0.0, 0.00001, 2}}};
    EXPECT_EQ(dump(progress), R"({"ip":"10.0.0.7","stage":"upload","done":1,"steps":[0,0.00001,2]})");
}

struct Item {
    std::string name;
};
// Gives Item a JSON form; the list test expects each item to appear as this object.
OrderedJson toJson(const Item& item) {
    return OrderedJson{{"name", item.name}};
}

TEST(JsonDump, ListsAreArraysAlsoWhenEmpty) {
    // An empty vector must give [] rather than null.
    EXPECT_EQ(dump(list(std::vector<Item>{})), "[]");
    EXPECT_EQ(dump(list(std::vector<Item>{{"a"}, {"b"}})), R"([{"name":"a"},{"name":"b"}])");
}

TEST(JsonMember, MatchesAnyCaseButPrefersTheExactName) {
    // Holds the same name in three letter cases to show which one wins.
    const Json object = parse(R"({"osimage":"lower","OSImage":"mixed","osImage":"exact","IP":"1"})").value();
    // The exact spelling beats matches in other letter cases; a name with no exact match falls
    // back to any case, as "ip" finds "IP".
    EXPECT_EQ(member(object, "osImage")->get<std::string>(), "exact");
    EXPECT_EQ(member(object, "OSImage")->get<std::string>(), "mixed");
    EXPECT_EQ(member(object, "ip")->get<std::string>(), "1");
    // Absent members and non-objects both give nullptr.
    EXPECT_EQ(member(object, "mac"), nullptr);
    EXPECT_EQ(member(Json::array(), "ip"), nullptr);
}

TEST(JsonRead, AbsentOrNullLeavesTheFieldAsItIs) {
    // The unknown "extra" member is ignored.
    const Json object = parse(R"({"hostname":null,"extra":{"ignored":true}})").value();
    std::string hostname = "kept";
    std::string mac = "kept";
    std::int64_t size = 7;
    // A null or missing member returns OK and leaves the destination untouched, so a value set
    // beforehand acts as the default.
    EXPECT_THAT(read(object, "hostname", hostname), IsOk());
    EXPECT_THAT(read(object, "mac", mac), IsOk());
    EXPECT_THAT(read(object, "size", size), IsOk());
    EXPECT_EQ(hostname, "kept");
    EXPECT_EQ(mac, "kept");
    EXPECT_EQ(size, 7);
}

TEST(JsonRead, ReadsEachTypeRegardlessOfLetterCase) {
    // Member names match in any letter case, and a number with an integral value such as 3.0 reads
    // into an integer field.
    const Json object = parse(R"({"Name":"x","SIZE":12,"ratio":0.5,"Is_Dir":true,"whole":3.0})").value();
    std::string name;
    std::int64_t size = 0;
    std::int64_t whole = 0;
    double ratio = 0;
    bool isDir = false;
    EXPECT_THAT(read(object, "name", name), IsOk());
    EXPECT_THAT(read(object, "size", size), IsOk());
    EXPECT_THAT(read(object, "whole", whole), IsOk());
    EXPECT_THAT(read(object, "ratio", ratio), IsOk());
    EXPECT_THAT(read(object, "is_dir", isDir), IsOk());
    EXPECT_EQ(name, "x");
    EXPECT_EQ(size, 12);
    EXPECT_EQ(whole, 3);
    EXPECT_EQ(ratio, 0.5);
    EXPECT_TRUE(isDir);
}

TEST(JsonRead, TypeMismatchNamesTheFieldAndBothTypes) {
    const Json object =
        parse(R"({"ip":5,"size":"big","ok":"yes","ratio":[1],"half":1.5,"huge":18446744073709551615})").value();
    std::string text;
    std::int64_t number = 0;
    bool flag = false;
    double ratio = 0;
    // Messages name the destinations as string, int64, bool and float64.
    EXPECT_THAT(read(object, "ip", text), ErrorMessage("json: cannot unmarshal number into field ip of type string"));
    EXPECT_THAT(read(object, "size", number),
                ErrorMessage("json: cannot unmarshal string into field size of type int64"));
    EXPECT_THAT(read(object, "ok", flag), ErrorMessage("json: cannot unmarshal string into field ok of type bool"));
    EXPECT_THAT(read(object, "ratio", ratio),
                ErrorMessage("json: cannot unmarshal array into field ratio of type float64"));
    // 1.5 has a fraction and 18446744073709551615 lies beyond the int64 range, so both fail for an
    // integer field.
    EXPECT_THAT(read(object, "half", number), ErrorMessage(HasSubstr("cannot unmarshal number 1.5 into field half")));
    EXPECT_THAT(read(object, "huge", number), ErrorMessage(HasSubstr("overflows field huge")));
    // A failed read leaves the destination as it was.
    EXPECT_EQ(text, "");
    EXPECT_EQ(number, 0);
}

TEST(JsonParse, FailureSaysWhy) {
    // Both an unfinished object and empty text fail.
    EXPECT_THAT(parse(R"({"a":)"), ErrorMessage(HasSubstr("parse error")));
    EXPECT_THAT(parse(""), ErrorMessage(HasSubstr("parse error")));
    EXPECT_THAT(parse(R"({"a":1})"), IsOk());
}

std::string nestedArrays(std::size_t depth) {
    // Depth 3 gives "[[[]]]".
    return std::string(depth, '[') + std::string(depth, ']');
}

std::string nestedObjects(std::size_t depth) {
    // Depth 2 gives {"a":{"a":1}}.
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
    return text + "1" + std::string(depth, '}');
}

std::string numbers(std::size_t count) {
    std::string text = "[";
    // Count 3 gives "[1,1,1]".
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "1" : ",1";
    return text + "]";
}

std::string emptyObjects(std::size_t bytes) {
    std::string text = "[{}";
    while (text.size() + 4 < bytes) text += ",{}";
    return text + "]";
}

TEST(JsonParse, StopsAtTheFirstBoundItPasses) {
    struct Case {
        std::string name;
        std::string text;
        // Bounds on nesting depth, on total values counted, and on the bytes the built value may
        // take.
        Limits limits;
        std::string error;  // empty: the text is read
    };
    // Shared bounds for most cases: 64 levels, 10,000 values, 1 MiB of memory.
    const Limits answer{.maxDepth = 64, .maxValues = 10'000, .maxBytes = 1 << 20};
    // 64 nested arrays pass and 65 fail, so each array counts as a level; the object with three
    // members fails a limit of 3 because the object itself is a fourth value.
    const Case cases[] = {
        // A value this deep overflows the stack when it is copied; it must never be built.
        {"deep", nestedArrays(400'000), answer, "json: nested deeper than 64 levels"},
        {"deepObjects", nestedObjects(100), answer, "json: nested deeper than 64 levels"},
        {"asDeepAsAllowed", nestedArrays(64), answer, ""},
        {"oneLevelTooDeep", nestedArrays(65), answer, "json: nested deeper than 64 levels"},
        // 1 MiB of [{},{},...] would be 350,000 maps, some 30 MB.
        {"amplified", emptyObjects(1 << 20), answer, "json: more than 10000 values"},
        // The array counts as one value, so 9,999 numbers in it are 10,000 values.
        {"asManyAsAllowed", numbers(9'999), answer, ""},
        {"oneValueTooMany", numbers(10'000), answer, "json: more than 10000 values"},
        {"longStrings", "[\"" + std::string(600'000, 'x') + "\",\"" + std::string(600'000, 'y') + "\"]", answer,
         "json: value would take more than 1048576 bytes of memory"},
        // Member names take memory as values do.
        {"longNames",
         "{\"" + std::string(400'000, 'x') + "\":1,\"" + std::string(400'000, 'y') + "\":2,\"" +
             std::string(400'000, 'z') + "\":3}",
         answer, "json: value would take more than 1048576 bytes of memory"},
        {"manyMembers", R"({"a":1,"b":2,"c":3})", Limits{.maxDepth = 64, .maxValues = 3, .maxBytes = 1 << 20},
         "json: more than 3 values"},
    };
    for (const Case& c : cases) {
        // Each case is read with its own limits; an empty expected error means it must succeed.
        const auto parsed = parseFirstValue(c.text, c.limits);
        if (c.error.empty()) {
            EXPECT_THAT(parsed, IsOk()) << c.name;
        } else {
            EXPECT_THAT(parsed, ErrorMessage(c.error)) << c.name;
        }
    }
}

TEST(JsonParse, DefaultLimitsBoundEveryReaderToo) {
    // parse applies default limits too, 64 levels and 200,000 values; the 4 MiB of empty objects
    // holds about 1.4 million.
    EXPECT_THAT(parse(nestedArrays(400'000)), ErrorMessage("json: nested deeper than 64 levels"));
    EXPECT_THAT(parse(emptyObjects(2 << 20)), ErrorMessage("json: more than 200000 values"));
}

TEST(JsonParse, TextThatIsNoUtf8IsReadWithReplacementCharacters) {
    struct Case {
        std::string name;
        std::string text;      // a JSON string
        std::string expected;  // its value
    };
    const Case cases[] = {
        {"latin1", "\"Gr\xfc\xdf Gott\"", "Gr\uFFFD\uFFFD Gott"},
        {"cutSequence", "\"\xe2\x82\"", "\uFFFD\uFFFD"},
        {"overlong", "\"\xc0\xaf\"", "\uFFFD\uFFFD"},
        // U+002F and U+07FF in three bytes, U+FFFF in four: each byte of such a form is one replacement.
        {"overlongThreeBytes", "\"\xe0\x80\xaf\"", "\uFFFD\uFFFD\uFFFD"},
        {"overlongThreeBytesHighest", "\"\xe0\x9f\xbf\"", "\uFFFD\uFFFD\uFFFD"},
        {"overlongFourBytes", "\"\xf0\x8f\xbf\xbf\"", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"encodedSurrogate", "\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},
        {"strayContinuation", "\"a\x80z\"", "a\uFFFDz"},
        {"loneHighSurrogate", R"("\ud800")", "\uFFFD"},
        {"highSurrogateBeforeOther", R"("\uD800\u0041")", "\uFFFDA"},
        {"loneLowSurrogate", R"("x\udc00y")", "x\uFFFDy"},
        {"twoHighsThenALow", R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},
        {"validPair", R"("\ud83d\ude00")", "\U0001F600"},
        {"validText", "\"Gr\u00fc\u00df Gott \\\\ud800\"", "Gr\u00fc\u00df Gott \\ud800"},
    };
    for (const Case& c : cases) {
        const auto parsed = parse(c.text);
        ASSERT_THAT(parsed, IsOk()) << c.name;
        EXPECT_EQ(parsed->get<std::string>(), c.expected) << c.name;
    }
}

TEST(JsonParse, ReplacesBadBytesInMemberNamesAndKeepsTheRest) {
    // The bad byte in the member name is replaced as one in a value would be, and the text after
    // the first value, bad byte included, does not stop the read.
    const auto parsed = parseFirstValue("{\"mac\":\"aa:bb\",\"ort\xe9\":\"S\xfc\x64\"} trailing \xff");
    ASSERT_THAT(parsed, IsOk());
    EXPECT_EQ((*parsed)["mac"], "aa:bb");
    EXPECT_EQ((*parsed)["ort\uFFFD"],
              "S\uFFFD"
              "d");
}

TEST(JsonParse, FirstValueIgnoresWhatFollowsWholeTextDoesNot) {
    // Only parseFirstValue stops after the first value; parse fails on the broken text that
    // follows.
    EXPECT_THAT(parseFirstValue(R"({"a":1} {"b":)"), IsOk());
    EXPECT_THAT(parse(R"({"a":1} {"b":)"), ErrorMessage(HasSubstr("parse error")));
}

// Where the end of the first value is found, however the text is cut into pieces; and the text up to that end
// reads as the whole text does, error messages included.
TEST(FirstValueEnd, FindsTheEndAsTheTextArrives) {
    struct Case {
        std::string text;
        std::optional<std::size_t> end;  // bytes up to and including the value's end; nullopt: not yet found
    };
    // A number's end includes the byte that stops it, so "-1.5e+3," ends at 8 with the comma while
    // "true false" ends at 4; "123" has no end yet, and three leading bytes before a seven-byte
    // object make 10.
    const Case cases[] = {
        {R"({"a":1} {"b":2})", 7},
        {R"( [1,[2,"]"],{"b":"\"}"}]x)", 24},
        {R"("a \"quoted\" text" and more)", 19},
        {"true false", 4},
        {"null", 4},
        {"nul", std::nullopt},
        {"-1.5e+3,", 8},
        {"123", std::nullopt},  // more digits may follow
        {"\xEF\xBB\xBF{\"a\":1}x", 10},
        {R"({"a":"}")", std::nullopt},
        {"", std::nullopt},
        {" \r\n\t", std::nullopt},
        // No value starts or goes on so: the end is the first wrong byte.
        {"<html>", 1},
        {"tru e", 4},
        {"\xEF\xBB{}", 3},
        {"]", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
            // A fresh finder for each cut; the text is fed in two pieces, split at every point
            // including both ends.
            FirstValueEnd finder;
            const auto first = finder.feed(std::string_view(c.text).substr(0, cut));
            const auto second = finder.feed(std::string_view(c.text).substr(cut));
            // feed returns the end's offset within the piece it was given, so an end found in the
            // second piece is shifted by cut: for {"a":1} {"b":2} cut at 3, the second feed
            // returns 4, giving 7.
            const std::optional<std::size_t> found = first ? first : second ? std::optional(cut + *second) : second;
            EXPECT_EQ(found, c.end) << "cut at " << cut;
            EXPECT_EQ(finder.found(), c.end.has_value());
            if (finder.found()) {
                // Once the end is found, any further input gives 0.
                EXPECT_EQ(finder.feed("[1]"), 0u);
            }
        }
        if (!c.end) continue;
        const auto whole = parseFirstValue(c.text);
        // Parsing only the bytes up to the end must give the same value, or the same error
        // message, as parsing everything.
        const auto prefix = parseFirstValue(std::string_view(c.text).substr(0, *c.end));
        ASSERT_EQ(whole.has_value(), prefix.has_value());
        if (whole) {
            EXPECT_EQ(*prefix, *whole);
        } else {
            EXPECT_EQ(prefix.error().message(), whole.error().message());
        }
    }
}

TEST(JsonMember, GivesTheMemberForMovingOut) {
    Json object = parse(R"({"Result":[1,2,3]})").value();
    // member returns a mutable pointer found in any letter case, so the value can be moved out of
    // the object.
    Json* result = member(object, "result");
    ASSERT_NE(result, nullptr);
    const Json taken = std::move(*result);
    EXPECT_EQ(taken, Json::parse("[1,2,3]"));
}

}  // namespace
}  // namespace kolvia::json
