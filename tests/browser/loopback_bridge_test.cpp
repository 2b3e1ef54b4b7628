// The loopback carrier against raw HTTP on 127.0.0.1: what the page gets, and every refusal with what it must
// not do (run a call, open a URL, log more than one line).
#include "browser/loopback_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app/app.h"
#include "core/log.h"
#include "tests/support/test_socket.h"

namespace kolvia::browser {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace sockets = test::sockets;

// The token the bridge is built with, 64 characters. The cookie and the first-visit query carry
// it, and the WrongToken row swaps every character.
const std::string token(64, '7');
// The session name sent in every page request. A call's answer goes to the event stream opened
// under the same name.
const std::string session = "c0ffee00-0000-4000-8000-000000000001";

// One client connection, read with a deadline.
class Connection {
public:
    // connected() reports whether the connect gave a usable handle.
    explicit Connection(int port) : socket_(sockets::connectTo("127.0.0.1", port)) {}
    ~Connection() { sockets::closeSocket(socket_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return socket_ != sockets::invalid; }
    void send(std::string_view text) {
        // sendSome may take only part of the text, so the loop sends the rest. A result of zero or
        // less fails the assertion, which returns from send instead of looping for ever.
        while (!text.empty()) {
            const long n = sockets::sendSome(socket_, text);
            ASSERT_GT(n, 0) << "the server stopped reading with " << text.size() << " bytes unsent";
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Reads until text has arrived, the server closed, or limit passed. Returns all read so far.
    std::string readUntil(std::string_view text, std::chrono::milliseconds limit = 5s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        // Searches everything read so far, including earlier calls. A text that an earlier read
        // already got therefore returns at once.
        while (received_.find(text) == std::string::npos && !closed_) {
            // The wait is recomputed from the fixed deadline each round, so several partial reads
            // together stay within limit.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left <= 0ms) break;
            sockets::Watch watch{.socket = socket_, .ready = false};
            // A timeout or error from waitReadable ends the read without marking the connection
            // closed.
            if (sockets::waitReadable(std::span(&watch, 1), static_cast<int>(left.count())) <= 0) break;
            char buffer[4096];
            const long n = sockets::receiveSome(socket_, buffer);
            // Zero or a failed receive counts as the server closing. closed_ stays set, so later
            // calls return at once.
            if (n <= 0) {
                closed_ = true;
                break;
            }
            received_.append(buffer, static_cast<std::size_t>(n));
        }
        return received_;
    }
    // Looks for a marker that no response here contains, so it reads until close or until the
    // limit passes.
    std::string readAll(std::chrono::milliseconds limit = 5s) { return readUntil("\x01never", limit); }
    bool closed() const { return closed_; }

private:
    sockets::Handle socket_;
    bool closed_ = false;
    std::string received_;
};

// Returns what follows the first blank line, the body. It is empty when no end of headers has
// arrived.
std::string bodyOf(const std::string& response) {
    const auto end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// Gives each test a fresh app and bridge on a free port. The log and the opened URLs are captured
// under one mutex, because the server's threads may write them while a test reads them.
class LoopbackBridgeTest : public ::testing::Test {
public:
    void SetUp() override {
        // Captures log lines instead of printing them so tests can count them. TearDown clears the
        // hook so later tests are unaffected.
        setLogOutputForTesting([this](std::string_view line) {
            std::lock_guard lock(mu_);
            log_.emplace_back(line);
        });
        LoopbackOptions options;
        // These small limits let the tests reach them quickly. Six connections are filled by
        // ConnectionsBeyondTheBoundAreClosedAtOnce, and the 1 s request time is waited out by
        // ARequestThatArrivesTooSlowlyIsCut. The 100 ms keep-alive lets a vanished page be noticed
        // within the polling loop below.
        options.limits.maxConnections = 6;
        options.limits.requestTime = 1s;
        options.limits.idleTime = 2s;
        options.limits.writeTime = 1s;
        options.keepAlive = 100ms;
        bridge_ = std::make_unique<LoopbackBridge>(
            *app_, token,
            [this](const std::string& url) {
                std::lock_guard lock(mu_);
                opened_.push_back(url);
            },
            options);
        // The app starts with the bridge's events as its sink, so events the app emits reach the
        // page streams.
        app_->startup(withEventSink(Context::background(), bridge_->events()));
        // Port 0 takes any free port. The chosen one is kept because host, origin and cookie all
        // contain it.
        auto port = bridge_->listen(0);
        ASSERT_TRUE(port) << port.error().message();
        port_ = *port;
    }
    void TearDown() override {
        bridge_->stop();
        setLogOutputForTesting({});
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string origin() const { return "http://" + host(); }
    // The cookie is named after the port, so it is tied to this port's program.
    std::string cookie() const { return "kolvia-finder-" + std::to_string(port_) + "=" + token; }

    // A request as the page sends it; extra holds further header lines.
    std::string pageRequest(std::string_view method, std::string_view path, std::string_view body = {},
                            std::string_view extra = {}) const {
        // Carries each fact the guard checks: this server's Host and Origin, a same-origin fetch
        // site, the session header and the token cookie.
        std::string text = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: " + host() +
                           "\r\nOrigin: " + origin() +
                           "\r\nSec-Fetch-Site: same-origin\r\nX-Kolvia-Session: " + session +
                           "\r\nCookie: " + cookie() + "\r\nConnection: close\r\n" + std::string(extra);
        // A POST always gets a Content-Length, even 0, so the server knows where an empty body
        // ends.
        if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return text + "\r\n" + std::string(body);
    }

    // Sends one request and reads until the server closes (the page's requests say Connection: close).
    std::string exchange(const std::string& request) {
        Connection connection(port_);
        connection.send(request);
        return connection.readAll();
    }

    std::vector<std::string> log() {
        std::lock_guard lock(mu_);
        return log_;
    }
    std::vector<std::string> opened() {
        std::lock_guard lock(mu_);
        return opened_;
    }

    std::unique_ptr<app::App> app_ = app::NewApp();
    std::unique_ptr<LoopbackBridge> bridge_;
    int port_ = 0;
    std::mutex mu_;
    std::vector<std::string> log_;
    std::vector<std::string> opened_;
};

TEST_F(LoopbackBridgeTest, FirstVisitSetsTheCookieAndSendsTheTokenOutOfTheAddress) {
    const std::string response =
        exchange("GET /?token=" + token + " HTTP/1.1\r\nHost: " + host() + "\r\nSec-Fetch-Site: none\r\n\r\n");
    // A 303 back to / moves the token from the address into an HttpOnly, SameSite=Strict cookie,
    // which later requests then carry.
    EXPECT_THAT(response, StartsWith("HTTP/1.1 303"));
    EXPECT_THAT(response, HasSubstr("\r\nLocation: /\r\n"));
    EXPECT_THAT(response, HasSubstr("\r\nSet-Cookie: " + cookie() + "; Path=/; HttpOnly; SameSite=Strict\r\n"));
}

TEST_F(LoopbackBridgeTest, ThePageLoadsTheBridgeFirstUnderAStrictPolicy) {
    Connection connection(port_);
    connection.send(pageRequest("GET", "/"));
    const std::string page = connection.readUntil("</html>");
    EXPECT_THAT(page, StartsWith("HTTP/1.1 200"));
    const auto bridgeTag = page.find("<script src=\"/kolvia-bridge.js\"></script>");
    ASSERT_NE(bridgeTag, std::string::npos) << page;
    // The bridge script tag must appear before the first module script of the page.
    EXPECT_LT(bridgeTag, page.find("<script type=\"module\""));
    EXPECT_THAT(page, HasSubstr("\r\nCache-Control: no-store\r\n"));
    EXPECT_THAT(page, HasSubstr("script-src 'self'; style-src 'self' 'unsafe-inline'"));
    EXPECT_THAT(page, HasSubstr("connect-src 'self'"));
    EXPECT_THAT(page, HasSubstr("frame-ancestors 'none'"));
    // No CORS header at all, so no other origin is granted access.
    EXPECT_THAT(page, Not(HasSubstr("Access-Control-")));

    const std::string script = exchange(pageRequest("GET", "/kolvia-bridge.js"));
    EXPECT_THAT(script, StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(script, HasSubstr("Content-Type: text/javascript"));
    // A path climbing out with .. is answered as not found rather than resolved to the page.
    EXPECT_THAT(exchange(pageRequest("GET", "/assets/../index.html")), StartsWith("HTTP/1.1 404"));
    EXPECT_THAT(exchange(pageRequest("GET", "/missing.js")), StartsWith("HTTP/1.1 404"));
    // Loading the page and its files never reaches the URL opener.
    EXPECT_TRUE(opened().empty());
}

TEST_F(LoopbackBridgeTest, CallsAnswerOverTheStreamOfTheirPage) {
    Connection stream(port_);
    stream.send(pageRequest("POST", "/bridge/events"));
    // The event stream is opened by POST and first sends a ready event. Answers and events then
    // arrive on it as data lines.
    EXPECT_THAT(stream.readUntil(R"(data: {"ready":true})"), HasSubstr("text/event-stream"));

    // A call is only accepted here with 202. Its result arrives on the stream, tagged with the
    // same id.
    EXPECT_THAT(exchange(pageRequest("POST", "/bridge/call", R"({"id":7,"method":"main.App.Version","params":[]})")),
                StartsWith("HTTP/1.1 202"));
    EXPECT_THAT(stream.readUntil(R"({"reply":7)"), HasSubstr(R"(data: {"reply":7,"answer":{"result":"1.10.0"}})"));

    // A method that fails still answers on the stream, with error in place of result.
    exchange(pageRequest("POST", "/bridge/call", R"({"id":8,"method":"main.App.ValidateCIDR","params":["x"]})"));
    EXPECT_THAT(stream.readUntil(R"({"reply":8)"),
                HasSubstr(R"(data: {"reply":8,"answer":{"error":"invalid CIDR format: 'x'.)"));

    exchange(
        pageRequest("POST", "/bridge/call", R"({"id":9,"method":"window.openURL","params":["http://10.0.0.9/"]})"));
    exchange(pageRequest("POST", "/bridge/call",
                         R"j({"id":10,"method":"window.openURL","params":["javascript:alert(1)"]})j"));
    // Reading up to reply 10 makes sure both calls were handled before opened() is checked. Only
    // the http URL reached the opener, not the javascript: one.
    stream.readUntil(R"({"reply":10)");
    EXPECT_EQ(opened(), std::vector<std::string>{"http://10.0.0.9/"});

    // Events emitted from the app side go to each open stream as event and payload.
    bridge_->events()->emit("scan:progress", 0.5);
    EXPECT_THAT(stream.readUntil("scan:progress"), HasSubstr(R"(data: {"event":"scan:progress","payload":0.5})"));

    // A call with no method is refused on its own response with 400, not on the stream.
    const std::string refused = exchange(pageRequest("POST", "/bridge/call", R"({"id":11})"));
    EXPECT_THAT(refused, StartsWith("HTTP/1.1 400"));
    EXPECT_THAT(bodyOf(refused), HasSubstr(R"({"error":"bridge message has no method name"})"));
}

TEST_F(LoopbackBridgeTest, AnswersWaitForTheStreamToComeBackAndAPageGoneIsNoticed) {
    {
        Connection stream(port_);
        stream.send(pageRequest("POST", "/bridge/events"));
        stream.readUntil(R"({"ready":true})");
        // The hub counts the stream while its connection is open. Leaving the block closes the
        // connection.
        EXPECT_EQ(bridge_->hub().connected(), 1U);
    }
    // The page's connection is gone; the keep-alive writes find out.
    for (int i = 0; i < 50 && bridge_->hub().connected() != 0; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(bridge_->hub().connected(), 0U);

    // With no stream connected, the call is still accepted and its answer waits in the hub for
    // this session.
    exchange(pageRequest("POST", "/bridge/call", R"({"id":3,"method":"main.App.Version","params":[]})"));
    Connection again(port_);
    again.send(pageRequest("POST", "/bridge/events"));
    // The session's new stream receives the answer that came while none was open.
    EXPECT_THAT(again.readUntil(R"({"reply":3)"), HasSubstr(R"({"reply":3,"answer":{"result":"1.10.0"}})"));
}

// An attacker's request: the page's own call, which would open a URL if it ran, with one thing changed.
struct AttackCase {
    std::string name;
    // Built from the fixture, since the request has to contain the current port.
    std::function<std::string(const LoopbackBridgeTest&)> request;
    // The expected HTTP status, or 0 when the answer may be lost to a reset and is not checked.
    int status;
    std::string logged;  // the one log line holds this
};

// A call that would open a URL if it ran. A refused one must leave opened() empty and put no reply
// 99 on the stream.
const std::string attackCall = R"({"id":99,"method":"window.openURL","params":["http://10.9.9.9/"]})";

// Replaces the first occurrence only. Text that is not found leaves the request unchanged, so a
// row would then send the page's own valid call.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

class Attacks : public LoopbackBridgeTest, public ::testing::WithParamInterface<AttackCase> {};

TEST_P(Attacks, AreRefusedWithOneLogLineAndNothingRuns) {
    // The page is open, so an answer that should not exist would show on its stream.
    Connection stream(port_);
    stream.send(pageRequest("POST", "/bridge/events"));
    stream.readUntil(R"({"ready":true})");
    // Lines logged before the request, such as any from opening the stream, are not counted
    // against the one-line rule.
    const std::size_t linesBefore = log().size();

    const std::string response = exchange(GetParam().request(*this));
    // A request cut off in its headers may see its answer lost to the reset of the connection.
    if (GetParam().status != 0) {
        EXPECT_THAT(response, StartsWith("HTTP/1.1 " + std::to_string(GetParam().status)));
    }
    EXPECT_THAT(response, Not(HasSubstr("Access-Control-")));
    // readUntil gives up after 300 ms without reply 99, so the check fails only if the call ran
    // and answered.
    EXPECT_THAT(stream.readUntil(R"({"reply":99)", 300ms), Not(HasSubstr(R"("reply":99)")));
    EXPECT_TRUE(opened().empty());
    const auto lines = log();
    // Exactly one new line per refusal. On failure the last line is printed to show what was
    // logged.
    ASSERT_EQ(lines.size(), linesBefore + 1) << (lines.empty() ? "" : lines.back());
    EXPECT_THAT(lines.back(), HasSubstr(GetParam().logged));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Attacks,
    ::testing::Values(AttackCase{"RebindingHost",
                                 [](const auto& t) {
                                     return replaced(t.pageRequest("POST", "/bridge/call", attackCall),
                                                     "Host: 127.0.0.1", "Host: attacker.example");
                                 },
                                 403, R"(its Host "attacker.example:)"},
                      AttackCase{"NoToken",
                                 [](const auto& t) {
                                     // Renaming the header hides the cookie while the token text
                                     // stays in the request.
                                     return replaced(t.pageRequest("POST", "/bridge/call", attackCall),
                                                     "Cookie: ", "X-Cookie: ");
                                 },
                                 403, "it carries no token"},
                      AttackCase{"WrongToken",
                                 [](const auto& t) {
                                     // Every character of the token changes, so its length still
                                     // matches.
                                     return replaced(t.pageRequest("POST", "/bridge/call", attackCall),
                                                     std::string(64, '7'), std::string(64, '8'));
                                 },
                                 403, "it carries a wrong token"},
                      AttackCase{"OtherOrigin",
                                 [](const auto& t) {
                                     // Inserting 1 before the port digits keeps the address but
                                     // changes the port, for example 4711 becomes 14711.
                                     return replaced(t.pageRequest("POST", "/bridge/call", attackCall),
                                                     "Origin: http://127.0.0.1:", "Origin: http://127.0.0.1:1");
                                 },
                                 403, "it comes from the origin"},
                      AttackCase{"FormPost",
                                 [](const auto& t) {
                                     // Without the session header, as a plain form post arrives,
                                     // the call is refused even though its cookie is right.
                                     return replaced(t.pageRequest("POST", "/bridge/call", attackCall),
                                                     "X-Kolvia-Session: ", "X-Other: ");
                                 },
                                 403, "a call to the bridge carries no session"},
                      // Kept alive, a refused request's unread body would be read as the next request: here one that
                      // carries the token and would run.
                      AttackCase{"CallSmuggledInARefusedBody",
                                 [](const auto& t) {
                                     // The inner request is a complete, valid call that becomes
                                     // the outer request's body.
                                     const std::string inner = t.pageRequest("POST", "/bridge/call", attackCall);
                                     // The outer headers come before the body, so both
                                     // replacements hit them and leave the inner call intact.
                                     // Without Connection: close, the refused outer request would
                                     // leave the connection open for the inner call to be read
                                     // next.
                                     return replaced(replaced(t.pageRequest("POST", "/bridge/call", inner),
                                                              "X-Kolvia-Session: ", "X-Other: "),
                                                     "Connection: close\r\n", "");
                                 },
                                 403, "a call to the bridge carries no session"},
                      AttackCase{"StreamByGet", [](const auto& t) { return t.pageRequest("GET", "/bridge/events"); },
                                 403, R"(the bridge takes no "GET" requests)"},
                      AttackCase{"OversizedBody",
                                 [](const auto& t) {
                                     // 70 KiB of spaces ahead of the call push the body past the
                                     // bridge's size bound, so it is refused with 413 before it is
                                     // parsed.
                                     return t.pageRequest("POST", "/bridge/call",
                                                          std::string(70 * 1024, ' ') + attackCall);
                                 },
                                 413, R"(refused POST "/bridge/call": the body is too large (413))"},
                      AttackCase{"OversizedHeaders",
                                 [](const auto& t) {
                                     // The 100 KiB header line, 102400 bytes, exceeds the
                                     // 81920-byte bound named in the log. The server may reset
                                     // before its answer is read, hence status 0.
                                     return t.pageRequest("POST", "/bridge/call", attackCall,
                                                          "X-Filler: " + std::string(100 * 1024, 'x') + "\r\n");
                                 },
                                 0, "the request is larger than 81920 bytes"}),
    [](const auto& info) { return info.param.name; });

TEST_F(LoopbackBridgeTest, APortInUseIsRefusedAndAFreedOneTakenAtOnce) {
    // A second program on the port would share it: each would get some of the page's requests.
    LoopbackBridge second(*app_, token, [](const std::string&) {});
    // Listening on the port this fixture's bridge holds must fail instead of sharing it.
    const auto shared = second.listen(port_);
    ASSERT_FALSE(shared) << "a second server listens on port " << port_ << " too";
    EXPECT_THAT(shared.error().message(), HasSubstr("the port is taken"));

    // The next run takes the port of the last one although the connection it closed still lingers there.
    EXPECT_THAT(exchange(pageRequest("GET", "/kolvia-bridge.js")), StartsWith("HTTP/1.1 200"));
    // Stopping closes the listener while the connection just served may still linger on the port.
    bridge_->stop();
    LoopbackBridge next(*app_, token, [](const std::string&) {});
    // Binding the same port right after that must succeed and report the same number.
    const auto taken = next.listen(port_);
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_EQ(*taken, port_);
    EXPECT_THAT(exchange(pageRequest("GET", "/kolvia-bridge.js")), StartsWith("HTTP/1.1 200"));
}

TEST(LoopbackBridgeStop, RightAfterListenEndsTheServer) {
    // A stop that came before the server's thread began would wait for that thread for ever (ctest's time limit
    // then fails the test).
    const auto app = app::NewApp();
    // Repeated so that a stop landing before the server thread has begun is likely to occur at
    // least once.
    for (int i = 0; i < 20; ++i) {
        LoopbackBridge bridge(*app, token, [](const std::string&) {});
        ASSERT_TRUE(bridge.listen(0));
        bridge.stop();
    }
}

TEST_F(LoopbackBridgeTest, ARequestThatArrivesTooSlowlyIsCut) {
    Connection slow(port_);
    // No blank line follows the Host line, so the headers never finish and the server waits out
    // its 1 s request time.
    slow.send("POST /bridge/call HTTP/1.1\r\nHost: " + host() + "\r\n");
    const auto start = std::chrono::steady_clock::now();
    slow.readAll(5s);
    EXPECT_TRUE(slow.closed());
    // The 3 s bound is below readAll's 5 s limit, so the close came from the server's request
    // time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    const auto lines = log();
    // The cut logs a single line naming the 1 s bound.
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_THAT(lines[0], HasSubstr("the request took longer than 1 s to arrive"));
}

TEST_F(LoopbackBridgeTest, ConnectionsBeyondTheBoundAreClosedAtOnce) {
    std::vector<std::unique_ptr<Connection>> idle;
    // Six idle connections fill maxConnections, and none of them sends a request.
    for (int i = 0; i < 6; ++i) idle.push_back(std::make_unique<Connection>(port_));
    std::this_thread::sleep_for(300ms);  // all six accepted, each waiting for its first request
    Connection extra(port_);
    // The seventh is closed by the server, so readAll returns on the close rather than at its
    // limit.
    extra.readAll(1s);
    EXPECT_TRUE(extra.closed());
    const auto lines = log();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_THAT(lines[0], HasSubstr("refused a connection: 6 are open already"));
    // The bound is on open connections: once one closes, the page gets through again.
    idle.clear();
    // Gives the server time to see the six closes before the page connects again.
    std::this_thread::sleep_for(300ms);
    EXPECT_THAT(exchange(pageRequest("GET", "/kolvia-bridge.js")), StartsWith("HTTP/1.1 200"));
}

}  // namespace
}  // namespace kolvia::browser
