#include "bridge/url_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kolvia::bridge {
namespace {

using ::testing::HasSubstr;

struct OpenCase {
    std::string url;
    std::string refusal;  // empty: the URL is handed to the browser; else a part of the refusal message
};

class OpenURLTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenURLTest, AllowsOnlyPlainWebAddresses) {
    const auto& c = GetParam();
    const Status result = checkOpenURL(c.url);
    if (c.refusal.empty()) {
        EXPECT_TRUE(result) << result.error().message();
        return;
    }
    ASSERT_FALSE(result) << c.url;
    EXPECT_THAT(result.error().message(), HasSubstr("refusing to open "));
    EXPECT_THAT(result.error().message(), HasSubstr(c.refusal));
}

INSTANTIATE_TEST_SUITE_P(
    Table, OpenURLTest,
    ::testing::Values(
        // What the page opens: a device's address, and ordinary web addresses.
        OpenCase{"http://192.168.1.9", ""}, OpenCase{"http://192.168.1.9/", ""},
        OpenCase{"https://example.org/releases?page=2#top", ""}, OpenCase{"HTTP://Example.org:8080/x", ""},
        OpenCase{"http://[fe80::1]:8080/", ""}, OpenCase{"http://user:secret@host.example/", ""},
        OpenCase{"http://host/a%20b", ""},
        // Schemes that run code, read local files or leave the web.
        OpenCase{"javascript:alert(1)", "only http and https addresses are opened, not \"javascript:\""},
        OpenCase{"JavaScript:alert(1)", "not \"javascript:\""}, OpenCase{"data:text/html,<b>x</b>", "shell character"},
        OpenCase{"data:text/plain,hello", "not \"data:\""}, OpenCase{"file:///etc/passwd", "not \"file:\""},
        OpenCase{"ftp://example.org/x", "not \"ftp:\""}, OpenCase{"mailto:a@example.org", "not \"mailto:\""},
        // Control characters, whitespace and shell characters anywhere.
        OpenCase{"http://host/\n", "control character"},
        OpenCase{std::string("http://host/\0x", 14), "control character"},
        OpenCase{"http://host/\x7f", "control character"}, OpenCase{"http://host/a b", "whitespace"},
        OpenCase{"http://host/$(reboot)", "shell character $"}, OpenCase{"http://host/`id`", "shell character `"},
        OpenCase{"http://host/;rm", "shell character ;"}, OpenCase{"http://host/a|b", "shell character |"},
        OpenCase{"http://host/?a=1&b=2", "shell character &"}, OpenCase{"http://host/\"x\"", "shell character \""},
        OpenCase{"http://host/'x'", "shell character '"}, OpenCase{"http://host/a\\b", "shell character \\"},
        OpenCase{"http://host/<x>", "shell character <"},
        // Malformed.
        OpenCase{"", "it is empty"}, OpenCase{"192.168.1.9", "has no scheme"}, OpenCase{":foo", "has no scheme"},
        OpenCase{"1http://x", "does not start with a letter"}, OpenCase{"http:/x", "no // follows"},
        OpenCase{"http://", "no host"}, OpenCase{"http:///path", "no host"}, OpenCase{"http://user@/", "no host"},
        OpenCase{"http://host:", "port is empty"}, OpenCase{"http://host:99999/", "out of range"},
        OpenCase{"http://host:0/", "out of range"}, OpenCase{"http://host:8o/", "not a number"},
        OpenCase{"http://ho*st/", "host holds"}, OpenCase{"http://[fe80::1/", "not closed"},
        OpenCase{"http://[zz]/", "not an address"}, OpenCase{"http://host/%zz", "% is not followed"},
        OpenCase{"http://host/%4", "% is not followed"}));

TEST(OpenURLTest, NamesTheRefusedURLQuoted) {
    const Status result = checkOpenURL("file:///etc/passwd");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "refusing to open \"file:///etc/passwd\": only http and https addresses are opened, not \"file:\"");
}

TEST(AppURITest, OnlyTheEmbeddedPageCounts) {
    EXPECT_TRUE(isAppURI(startURI));
    EXPECT_TRUE(isAppURI("kolvia://app/assets/index-x.js"));
    for (const char* uri : {"kolvia://app", "kolvia://apps/index.html", "kolvia://other/index.html",
                            "http://app/index.html", "about:blank", "file:///kolvia://app/", "", "kolvia:app/"}) {
        EXPECT_FALSE(isAppURI(uri)) << uri;
    }
}

}  // namespace
}  // namespace kolvia::bridge
