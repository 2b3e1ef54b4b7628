#include "bridge/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kolvia::bridge {
namespace {

using ::testing::HasSubstr;

TEST(DecodeCallTest, ReadsAppAndWindowCalls) {
    // Member order is not kept by postMessage, and the page may add members; neither matters.
    auto call = decodeCall(R"({"params":["10.0.0.0/8"],"method":"main.App.Scan","id":7,"extra":true})");
    ASSERT_TRUE(call) << call.error().message();
    EXPECT_EQ(call->id, 7);
    EXPECT_EQ(call->method, "main.App.Scan");
    EXPECT_EQ(call->params, json::Json::parse(R"(["10.0.0.0/8"])"));
    EXPECT_EQ(call->target, Target::App);

    auto theme = decodeCall(R"({"id":1,"method":"window.setDarkTheme","params":[]})");
    ASSERT_TRUE(theme);
    EXPECT_EQ(theme->target, Target::Window);
}

TEST(DecodeCallTest, LeavesArgumentCheckingToTheBindingTable) {
    // Absent or odd params pass through unchanged, so the page gets the binding table's one message for them.
    auto absent = decodeCall(R"({"id":1,"method":"main.App.Version"})");
    ASSERT_TRUE(absent);
    EXPECT_TRUE(absent->params.is_null());
    auto odd = decodeCall(R"({"id":1,"method":"main.App.ValidateCIDR","params":"10.0.0.0/8"})");
    ASSERT_TRUE(odd);
    EXPECT_TRUE(odd->params.is_string());
}

struct BadMessage {
    std::string text;
    std::string error;
};

class DecodeCallErrorTest : public ::testing::TestWithParam<BadMessage> {};

TEST_P(DecodeCallErrorTest, SaysWhatIsWrong) {
    auto call = decodeCall(GetParam().text);
    ASSERT_FALSE(call) << GetParam().text;
    EXPECT_THAT(call.error().message(), HasSubstr(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeCallErrorTest,
    ::testing::Values(BadMessage{"{", "bridge message is not JSON"}, BadMessage{"", "bridge message is not JSON"},
                      BadMessage{"[1]", "bridge message must be an object, got array"},
                      BadMessage{R"({"id":1})", "bridge message has no method name"},
                      BadMessage{R"({"method":5})", "bridge message has no method name"},
                      BadMessage{R"({"method":"window.close"})", "unknown window call \"window.close\""}));

TEST(EncodeReplyTest, ResultOrErrorMessage) {
    EXPECT_EQ(encodeReply(json::OrderedJson("1.10.0")), R"({"result":"1.10.0"})");
    EXPECT_EQ(encodeReply(json::OrderedJson(nullptr)), R"({"result":null})");
    EXPECT_EQ(encodeReply(json::OrderedJson::array()), R"({"result":[]})");
    EXPECT_EQ(encodeReply(fail("scanning: <boom> & more")), R"({"error":"scanning: \u003cboom\u003e \u0026 more"})");
}

TEST(PageResourcePathTest, MapsPageAddressesIntoTheTree) {
    EXPECT_EQ(pageResourcePath("/"), "/org/kolvia/finder/web/index.html");
    EXPECT_EQ(pageResourcePath(""), "/org/kolvia/finder/web/index.html");
    EXPECT_EQ(pageResourcePath("/index.html"), "/org/kolvia/finder/web/index.html");
    EXPECT_EQ(pageResourcePath("/assets/index-BGG5vTyX.js"), "/org/kolvia/finder/web/assets/index-BGG5vTyX.js");
    for (const char* path : {"/../icons/16x16/apps/kolvia-finder.png", "/assets/../../x", "/./index.html",
                             "//index.html", "/assets/", "assets/x.js", "/a\\b", "/%2e%2e/x"}) {
        EXPECT_EQ(pageResourcePath(path), std::nullopt) << path;
    }
}

TEST(ContentTypeTest, ScriptsAreJavaScript) {
    EXPECT_EQ(contentTypeFor("/org/kolvia/finder/web/assets/index-x.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(contentTypeFor("/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(contentTypeFor("/assets/index-x.css"), "text/css; charset=utf-8");
    EXPECT_EQ(contentTypeFor("/assets/noextension"), "application/octet-stream");
}

}  // namespace
}  // namespace kolvia::bridge
