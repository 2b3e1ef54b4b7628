#include "core/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

struct Item {
    std::string name;
};
OrderedJson toJson(const Item& item) { return OrderedJson{{"name", item.name}}; }

TEST(JsonDump, ListsAreArraysAlsoWhenEmpty) {
    EXPECT_EQ(dump(list(std::vector<Item>{})), "[]");
    EXPECT_EQ(dump(list(std::vector<Item>{{"a"}, {"b"}})), R"([{"name":"a"},{"name":"b"}])");
}

TEST(JsonMember, MatchesAnyCaseButPrefersTheExactName) {
    const Json object = parse(R"({"osimage":"lower","OSImage":"mixed","osImage":"exact","IP":"1"})").value();
    EXPECT_EQ(member(object, "osImage")->get<std::string>(), "exact");
    EXPECT_EQ(member(object, "OSImage")->get<std::string>(), "mixed");
    EXPECT_EQ(member(object, "ip")->get<std::string>(), "1");
    EXPECT_EQ(member(object, "mac"), nullptr);
    EXPECT_EQ(member(Json::array(), "ip"), nullptr);
}

TEST(JsonRead, AbsentOrNullLeavesTheFieldAsItIs) {
    const Json object = parse(R"({"hostname":null,"extra":{"ignored":true}})").value();
    std::string hostname = "kept";
    std::string mac = "kept";
    std::int64_t size = 7;
    EXPECT_THAT(read(object, "hostname", hostname), IsOk());
    EXPECT_THAT(read(object, "mac", mac), IsOk());
    EXPECT_THAT(read(object, "size", size), IsOk());
    EXPECT_EQ(hostname, "kept");
    EXPECT_EQ(mac, "kept");
    EXPECT_EQ(size, 7);
}

TEST(JsonRead, ReadsEachTypeRegardlessOfLetterCase) {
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
    const Json object = parse(R"({"ip":5,"size":"big","ok":"yes","ratio":[1],"half":1.5,"huge":18446744073709551615})")
                            .value();
    std::string text;
    std::int64_t number = 0;
    bool flag = false;
    double ratio = 0;
    EXPECT_THAT(read(object, "ip", text), ErrorMessage("json: cannot unmarshal number into field ip of type string"));
    EXPECT_THAT(read(object, "size", number), ErrorMessage("json: cannot unmarshal string into field size of type int64"));
    EXPECT_THAT(read(object, "ok", flag), ErrorMessage("json: cannot unmarshal string into field ok of type bool"));
    EXPECT_THAT(read(object, "ratio", ratio),
                ErrorMessage("json: cannot unmarshal array into field ratio of type float64"));
    EXPECT_THAT(read(object, "half", number), ErrorMessage(HasSubstr("cannot unmarshal number 1.5 into field half")));
    EXPECT_THAT(read(object, "huge", number), ErrorMessage(HasSubstr("overflows field huge")));
    EXPECT_EQ(text, "");
    EXPECT_EQ(number, 0);
}

TEST(JsonParse, FailureSaysWhy) {
    EXPECT_THAT(parse(R"({"a":)"), ErrorMessage(HasSubstr("parse error")));
    EXPECT_THAT(parse(""), ErrorMessage(HasSubstr("parse error")));
    EXPECT_THAT(parse(R"({"a":1})"), IsOk());
}

}  // namespace
}  // namespace kolvia::json
