/*
 * Tests how a server's reason phrase is cleaned and how the status text is built from it, first as
 * plain functions and then end to end through both clients. For the end-to-end part, a
 * SlowHttpServer answers each request with a status line taken from the request path. The path
 * carries the line percent-encoded, so each case can send control characters and invalid UTF-8
 * that a URL could not hold as they are.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/http/async_client.h"
#include "core/http/client.h"
#include "core/http/status_text.h"
#include "tests/support/result_matchers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/slow_http_server.h"

namespace kolvia::http {
namespace {

using namespace std::chrono_literals;
using test::IsOk;
using test::ScopedEnv;
using test::SlowHttpServer;

// UTF-8 bytes of the code points named, as they appear in the cleaned output.
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD
const std::string kEllipsis = "\xE2\x80\xA6";     // U+2026

TEST(StatusTextTest, CleansTheServersPhrase) {
    struct Case {
        std::string raw;
        std::string clean;
    };
    const std::string e = "\xC3\xA9";  // é
    std::string longAccented = "x";
    // Sixty two-byte characters after the x make 121 bytes; the 100-byte cap of the 300-x case
    // keeps x plus 49 of them, 99 bytes, because a 50th would end at byte 101.
    for (int i = 0; i < 60; ++i) longAccented += e;
    std::string cutAccented = "x";
    for (int i = 0; i < 49; ++i) cutAccented += e;
    for (const Case& c : {
             Case{"Not Found", "Not Found"},
             Case{" \tNicht gefunden \t\r\n", "Nicht gefunden"},
             Case{"Tr" + e + "s bien", "Tr" + e + "s bien"},
             Case{"caf\xE9", "caf" + kReplacement},          // Latin-1, not UTF-8
             Case{"\xC3", kReplacement},                     // cut sequence
             Case{"\xC0\xAF", kReplacement + kReplacement},  // overlong
             Case{"a\x1B[31mred", "a" + kReplacement + "[31mred"},
             Case{"one\ttwo", "one two"},
             Case{std::string("nul\0byte", 8), "nul" + kReplacement + "byte"},
             Case{"c1 \xC2\x85", "c1 " + kReplacement},  // NEL
             Case{"rlo \xE2\x80\xAE"
                  "evil",
                  "rlo " + kReplacement + "evil"},
             Case{std::string(300, 'x'), std::string(100, 'x') + kEllipsis},
             Case{longAccented, cutAccented + kEllipsis},  // never cut inside a character
             Case{"", ""},
         }) {
        // Shows the raw input when a case fails.
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(cleanReasonPhrase(c.raw), c.clean);
    }
}

TEST(StatusTextTest, FallsBackToTheStandardPhrase) {
    // The server's phrase wins when given; otherwise the standard one for the code is used, and
    // 599, which has none, gives only the digits.
    EXPECT_EQ(statusText(404, "Gone Fishing"), "404 Gone Fishing");
    EXPECT_EQ(statusText(404), "404 Not Found");
    EXPECT_EQ(statusText(599), "599");
}

// What both clients make of a status line that the server sends.
TEST(StatusTextTest, ResponsesCarryThePhraseFromTheStatusLine) {
    ScopedEnv env(ScopedEnv::withoutHttpSettings());
    // The path holds the rest of the status line, percent-encoded.
    SlowHttpServer server([](std::string_view, std::string_view target) {
        SlowHttpServer::Answer answer;
        answer.statusLine = "HTTP/1.1 ";
        // Starts at 1 to skip the leading slash; each %XY becomes the byte with hex value XY, so
        // "404%20Nicht" yields "404 Nicht".
        for (std::size_t i = 1; i < target.size(); ++i) {
            if (target[i] != '%') {
                answer.statusLine += target[i];
                continue;
            }
            answer.statusLine += static_cast<char>(std::stoi(std::string(target.substr(i + 1, 2)), nullptr, 16));
            // Skips the two hex digits just decoded.
            i += 2;
        }
        return answer;
    });
    struct Case {
        std::string statusLine;  // after "HTTP/1.1 "; URL-safe, sent as the path
        std::string statusText;
    };
    // "404%20" sends a phrase that is only a space, which cleans to nothing and so falls back to
    // the standard phrase, as a bare "404" does.
    const std::vector<Case> cases{
        {"404%20Nicht%20gefunden", "404 Nicht gefunden"},
        {"500%20Disk%20on%20fire%01%1B%5B2J", "500 Disk on fire" + kReplacement + kReplacement + "[2J"},
        {"503%20Caf%E9%20ferm%C3%A9", "503 Caf" + kReplacement + " ferm\xC3\xA9"},
        {"404", "404 Not Found"},
        {"404%20", "404 Not Found"},
        {"299", "299"},
    };
    // One client of each kind serves every case, so later cases run on clients that have already
    // made requests.
    Client blocking;
    AsyncClient async;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statusLine);
        const std::string url = server.url("/" + c.statusLine);
        auto blocked = blocking.fetch(Context::background(), Request{.url = url});
        ASSERT_THAT(blocked, IsOk());
        EXPECT_EQ(blocked->head.statusText(), c.statusText);

        std::mutex mu;
        std::condition_variable cv;
        std::optional<Result<Response>> answered;
        async.fetch(Context::background(), Request{.url = url}, [&](Result<Response> result) {
            std::lock_guard lock(mu);
            answered = std::move(result);
            cv.notify_all();
        });
        std::unique_lock lock(mu);
        // Waits at most ten seconds for the callback; the ASSERT ends the test if it never came.
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return answered.has_value(); }));
        ASSERT_THAT(*answered, IsOk());
        EXPECT_EQ((*answered)->head.statusText(), c.statusText);
    }
}

}  // namespace
}  // namespace kolvia::http
