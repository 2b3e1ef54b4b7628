/*
 * Drives refusalReason and isFirstVisit with RequestFacts, the parsed parts of one request,
 * against an endpoint on port 4711 with a 64-character token. Each table row starts from a request
 * the page itself sends, a bridge call or a file load, and changes one fact. The row then expects
 * either nullopt, meaning served, or the exact reason text. The rows cover Host, Origin, fetch
 * site, method, session header and token cookie. The first-visit test covers a token given in the
 * query instead of a cookie.
 */
#include "browser/request_guard.h"

#include <gtest/gtest.h>

namespace kolvia::browser {
namespace {

const Endpoint self{.port = 4711, .token = std::string(64, 'a')};
// The right cookie follows an unrelated one, so the token has to be found by name within the
// header.
const std::string goodCookie = "theme=x; kolvia-finder-4711=" + std::string(64, 'a');
// Same name and length as the right token, differing only in the last character.
const std::string wrongCookie = "kolvia-finder-4711=" + std::string(63, 'a') + "b";
// The wrong cookie comes first, so the guard must look past the first cookie of that name to admit
// this row.
const std::string plantedBeforeGood = wrongCookie + "; " + goodCookie;
// The right token under the cookie name of port 4712.
const std::string otherPortCookie = "kolvia-finder-4712=" + std::string(64, 'a');
const std::string rightToken(64, 'a');
const std::string wrongToken(64, 'b');

// A request as the page itself sends it, with one thing changed per case.
RequestFacts pageCall() {
    return RequestFacts{
        .method = "POST",
        .path = "/bridge/call",
        .host = "127.0.0.1:4711",
        .origin = "http://127.0.0.1:4711",
        .fetchSite = "same-origin",
        .session = "0b6d6a53-1f0c-4e43-9b8e-3a3d8c0f6f11",
        .cookies = goodCookie,
        .queryToken = std::nullopt,
    };
}

RequestFacts pageFile() {
    // A file load as the browser sends it: GET, with no Origin and no session header.
    RequestFacts facts = pageCall();
    facts.method = "GET";
    facts.path = "/assets/index-BGG5vTyX.js";
    facts.origin = std::nullopt;
    facts.session = std::nullopt;
    return facts;
}

struct GuardCase {
    std::string name;
    RequestFacts request;
    std::optional<std::string> refusal;  // nullopt: served
};

class Guard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(Guard, AdmitsOnlyThePageThatHoldsTheToken) {
    // Reasons are compared as whole texts, so any change of wording fails the row.
    EXPECT_EQ(refusalReason(GetParam().request, self), GetParam().refusal);
}

GuardCase with(std::string name, RequestFacts facts, std::optional<std::string> refusal) {
    return {std::move(name), std::move(facts), std::move(refusal)};
}

template <typename Change>
RequestFacts changed(RequestFacts facts, Change change) {
    change(facts);
    return facts;
}

std::vector<GuardCase> cases() {
    // File loads are admitted with fetch site none or missing, the values of a typed address and
    // of older browsers. same-site and cross-site are refused. The Host must carry this port, and
    // the origin must be exactly http on this address and port. A bridge call also needs POST, an
    // Origin and a session name; "a b" does not count as one.
    return {
        with("CallFromThePage", pageCall(), std::nullopt),
        with("FileOfThePage", pageFile(), std::nullopt),
        with("ByLocalhostName",
             changed(pageCall(),
                     [](auto& f) {
                         // Admitted, so the host name is matched without regard to case, and
                         // localhost passes for this program.
                         f.host = "LOCALHOST:4711";
                         f.origin = "http://localhost:4711";
                     }),
             std::nullopt),
        with("TypedAddressOfThePage", changed(pageFile(), [](auto& f) { f.fetchSite = "none"; }), std::nullopt),
        with("OlderBrowserWithoutFetchSite", changed(pageFile(), [](auto& f) { f.fetchSite = std::nullopt; }),
             std::nullopt),
        with("NoHost", changed(pageCall(), [](auto& f) { f.host = std::nullopt; }), "it names no Host"),
        with("RebindingHost", changed(pageCall(), [](auto& f) { f.host = "attacker.example:4711"; }),
             R"(its Host "attacker.example:4711" is not this program)"),
        with("HostWithAnotherPort", changed(pageFile(), [](auto& f) { f.host = "127.0.0.1:4712"; }),
             R"(its Host "127.0.0.1:4712" is not this program)"),
        with("HostWithoutPort", changed(pageFile(), [](auto& f) { f.host = "127.0.0.1"; }),
             R"(its Host "127.0.0.1" is not this program)"),
        with("OtherLoopbackOrigin", changed(pageCall(), [](auto& f) { f.origin = "http://127.0.0.1:8000"; }),
             R"(it comes from the origin "http://127.0.0.1:8000")"),
        with("OpaqueOrigin", changed(pageCall(), [](auto& f) { f.origin = "null"; }),
             R"(it comes from the origin "null")"),
        with("HttpsOfTheSameAddress", changed(pageCall(), [](auto& f) { f.origin = "https://127.0.0.1:4711"; }),
             R"(it comes from the origin "https://127.0.0.1:4711")"),
        with("SameSiteScriptTag", changed(pageFile(), [](auto& f) { f.fetchSite = "same-site"; }),
             R"(the browser says it comes from a page of another origin ("same-site"))"),
        with("CrossSiteImage", changed(pageFile(), [](auto& f) { f.fetchSite = "cross-site"; }),
             R"(the browser says it comes from a page of another origin ("cross-site"))"),
        with("BridgeByGet", changed(pageCall(), [](auto& f) { f.method = "GET"; }),
             R"(the bridge takes no "GET" requests)"),
        with("PreflightOfTheBridge", changed(pageCall(), [](auto& f) { f.method = "OPTIONS"; }),
             R"(the bridge takes no "OPTIONS" requests)"),
        with("BridgeWithoutOrigin", changed(pageCall(), [](auto& f) { f.origin = std::nullopt; }),
             "a call to the bridge carries no Origin"),
        with("FormPostHasNoSessionHeader", changed(pageCall(), [](auto& f) { f.session = std::nullopt; }),
             "a call to the bridge carries no session"),
        with("SessionThatIsNoName", changed(pageCall(), [](auto& f) { f.session = "a b"; }),
             "a call to the bridge carries no session"),
        with("PostToThePage", changed(pageFile(), [](auto& f) { f.method = "POST"; }),
             R"(the page takes no "POST" requests)"),
        with("NoToken", changed(pageCall(), [](auto& f) { f.cookies = "theme=dark"; }), "it carries no token"),
        with("WrongToken", changed(pageCall(), [](auto& f) { f.cookies = wrongCookie; }), "it carries a wrong token"),
        with("ShortToken", changed(pageCall(), [](auto& f) { f.cookies = "kolvia-finder-4711=aaaa"; }),
             "it carries a wrong token"),
        with("TokenOfAnotherPort", changed(pageFile(), [](auto& f) { f.cookies = otherPortCookie; }),
             "it carries no token"),
        // Another page of this host may add a cookie of the same name; the right one still admits.
        with("PlantedCookieBesideTheRightOne", changed(pageCall(), [](auto& f) { f.cookies = plantedBeforeGood; }),
             std::nullopt),
        with("QueryTokenOnAFile",
             changed(pageFile(),
                     [](auto& f) {
                         // The right token in the query of a file load counts as a wrong token: a
                         // query token only serves the first visit to the start page.
                         f.cookies = "";
                         f.queryToken = rightToken;
                     }),
             "it carries a wrong token"),
    };
}

INSTANTIATE_TEST_SUITE_P(Table, Guard, ::testing::ValuesIn(cases()), [](const auto& info) { return info.param.name; });

TEST(FirstVisit, IsTheStartPageWithTheRightTokenInItsQuery) {
    RequestFacts facts = pageFile();
    facts.path = "/";
    facts.cookies = "";
    facts.queryToken = rightToken;
    // The start page with the right query token and no cookie is a first visit and is admitted.
    EXPECT_TRUE(isFirstVisit(facts, self));
    EXPECT_EQ(refusalReason(facts, self), std::nullopt);

    // A wrong query token makes it no first visit, and it is refused as a wrong token.
    facts.queryToken = wrongToken;
    EXPECT_FALSE(isFirstVisit(facts, self));
    EXPECT_EQ(refusalReason(facts, self), "it carries a wrong token");

    facts.queryToken = rightToken;
    facts.host = "attacker.example:4711";  // the token alone is not enough
    EXPECT_EQ(refusalReason(facts, self), R"(its Host "attacker.example:4711" is not this program)");
}

}  // namespace
}  // namespace kolvia::browser
