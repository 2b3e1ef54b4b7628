// The injected bridge script and the event scripts, run in JavaScriptCore, the engine the page runs in. A stand-in
// for the message handler records what the script posts and lets the test answer it.
#include "bridge/bridge_script.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/message.h"
#include "shell/gtk.h"

namespace kolvia::bridge {
using shell::GFree;
using shell::GObjectPtr;
namespace {

// Makes the global object serve as window so the bridge script finds window.webkit in a bare JSC
// context. Each postMessage appends its text to sent and pushes the resolve and reject of the
// promise it returns onto answers, so answers[n] belongs to sent[n], which answer() relies on.
constexpr const char* fakeWindow = R"js(
  globalThis.window = globalThis;
  globalThis.sent = [];
  globalThis.answers = [];
  window.webkit = { messageHandlers: { kolvia: { postMessage(text) {
    sent.push(text);
    return new Promise((resolve, reject) => answers.push({ resolve, reject }));
  } } } };
)js";

// Each test gets a new fixture and so a new context_, which means sent and answers start empty and
// no globals carry over between tests.
class BridgeScriptTest : public ::testing::Test {
protected:
    // The posting handler is installed before the bridge script runs, so it is already in place
    // when the script is evaluated.
    void SetUp() override {
        run(fakeWindow);
        // run takes a std::string, so the script text is copied into one first.
        const std::string script(webKitBridgeScript());
        run(script);
    }

    // Runs code; microtasks (promise reactions) run before this returns.
    std::string run(const std::string& code) {
        // adopt takes over the returned reference. A length of -1 has JSC read the code up to its
        // terminating NUL.
        auto value = GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(context_.get(), code.c_str(), -1));
        // An exception fails the test without aborting it. It is then cleared, so later run calls
        // in the same test do not report it again, and the empty result never equals an expected
        // JSON text.
        if (JSCException* exception = jsc_context_get_exception(context_.get())) {
            ADD_FAILURE() << "script failed: " << jsc_exception_report(exception) << "\n" << code;
            jsc_context_clear_exception(context_.get());
            return {};
        }
        // jsc_value_to_json gives no JSON for undefined, so the word itself is returned; this lets
        // a test tell an unset global from null.
        if (jsc_value_is_undefined(value.get())) return "undefined";
        // GFree releases the text JSC allocated. A value with no JSON form comes back null and
        // yields "".
        std::unique_ptr<char, GFree> json(jsc_value_to_json(value.get(), 0));
        return json ? json.get() : "";
    }

    // Answers the n-th posted message with the text the shell would send.
    void answer(int n, const std::string& replyText) {
        // Dumping the reply as a JSON string makes it a valid JavaScript string literal whatever
        // it holds. For example, the text a"b becomes "a\"b", so the reply cannot end the
        // resolve(...) call early.
        const std::string literal = json::dump(json::OrderedJson(replyText));
        run("answers[" + std::to_string(n) + "].resolve(" + literal + ")");
    }

    GObjectPtr<JSCContext> context_ = GObjectPtr<JSCContext>::adopt(jsc_context_new());
};

// One call posts one message, which decodeCall reads back as the method and its argument array.
// Resolving answers[0] with an encoded result settles the promise with that result. The second
// call uses answers[1], and a null result must arrive as null, not undefined.
TEST_F(BridgeScriptTest, CallPostsTheMessageAndResolvesWithTheResult) {
    run("kolviaBridge.call('main.App.ValidateCIDR', ['10.0.0.0/8']).then(v => { globalThis.result = v })");
    // run returns sent[0] as a JSON string, so it is parsed and unwrapped to the posted text
    // before decoding.
    auto posted = decodeCall(json::Json::parse(run("sent[0]")).get<std::string>());
    ASSERT_TRUE(posted) << posted.error().message();
    EXPECT_EQ(posted->method, "main.App.ValidateCIDR");
    EXPECT_EQ(posted->params, json::Json::parse(R"(["10.0.0.0/8"])"));

    answer(0, encodeReply(json::OrderedJson::array()));
    // The then reaction ran before run returned, so result is readable at once.
    EXPECT_EQ(run("result"), "[]");

    run("kolviaBridge.call('main.App.CancelScan', []).then(v => { globalThis.second = v })");
    answer(1, encodeReply(json::OrderedJson(nullptr)));
    EXPECT_EQ(run("second"), "null");
}

TEST_F(BridgeScriptTest, AnErrorRejectsWithAnErrorCarryingTheMessage) {
    run("kolviaBridge.call('main.App.Scan', ['x']).catch(e => { globalThis.failure = "
        "{ isError: e instanceof Error, message: e.message } })");
    // The failure encoded by fail() must reach the page as an Error whose message is exactly the
    // same text.
    answer(0, encodeReply(fail("invalid CIDR format: 'x'. Expected format is 'IP/Mask' (e.g., 192.168.0.0/24)")));
    const json::Json failure = json::Json::parse(run("failure"));
    EXPECT_EQ(failure["isError"], true);
    EXPECT_EQ(failure["message"], "invalid CIDR format: 'x'. Expected format is 'IP/Mask' (e.g., 192.168.0.0/24)");

    // A transport failure rejects with an Error too, never with a bare value.
    run("kolviaBridge.call('main.App.Version', []).catch(e => { globalThis.lost = e instanceof Error && e.message })");
    // Rejecting the raw postMessage promise with a bare string must still give an Error. For that
    // reason lost holds the JSON text "handler gone" and not false.
    run("answers[1].reject('handler gone')");
    EXPECT_EQ(run("lost"), R"("handler gone")");
}

// A self-referencing object has no JSON form. The call must reject with an Error before anything
// is posted, so sent stays empty.
TEST_F(BridgeScriptTest, ArgumentsThatCannotTravelRejectWithoutPosting) {
    run("const loop = {}; loop.self = loop;"
        "kolviaBridge.call('main.App.Scan', [loop]).catch(e => { globalThis.failure = e instanceof Error })");
    EXPECT_EQ(run("failure"), "true");
    EXPECT_EQ(run("sent.length"), "0");
}

// Traced: both scan:progress subscribers get 0.25, and the update subscriber gets ip, stage and
// done. After offA only b gets 1. After offB nobody gets 0.75, which leaves four entries in seen.
TEST_F(BridgeScriptTest, EventsReachEverySubscriberUntilItUnsubscribes) {
    run(R"js(
      globalThis.seen = [];
      globalThis.offA = kolviaBridge.on('scan:progress', p => seen.push(['a', p]));
      globalThis.offB = kolviaBridge.on('scan:progress', p => seen.push(['b', p]));
      kolviaBridge.on('update:progress', p => seen.push(['u', p.ip, p.stage, p.done]));
    )js");
    // emitScript gives the script text that delivers an event to the page, so it is run in the
    // same context as the bridge.
    run(emitScript("scan:progress", 0.25));
    run(emitScript("update:progress", json::OrderedJson{{"ip", "10.0.0.9"}, {"stage", "upload"}, {"done", 0.5}}));
    run("offA()");
    run(emitScript("scan:progress", 1));
    run("offA(); offB()");  // a second unsubscribe changes nothing
    run(emitScript("scan:progress", 0.75));
    EXPECT_EQ(json::Json::parse(run("seen")),
              json::Json::parse(R"([["a",0.25],["b",0.25],["u","10.0.0.9","upload",0.5],["b",1]])"));
}

// console gets a silent error method, so any console.error call made when a subscriber throws
// finds a function and prints nothing.
TEST_F(BridgeScriptTest, ASubscriberThatThrowsDoesNotStopTheOthers) {
    run("globalThis.seen = []; globalThis.console = { error() {} };"
        "kolviaBridge.on('scan:progress', () => { throw new Error('x') });"
        "kolviaBridge.on('scan:progress', p => seen.push(p));");
    run(emitScript("scan:progress", 0.5));
    EXPECT_EQ(run("seen"), "[0.5]");
}

// The three window calls are read back from sent in the order they were made. Each must target
// Window, and only openURL carries an argument.
TEST_F(BridgeScriptTest, WindowCallsPostWithoutAResult) {
    run("kolviaBridge.setDarkTheme(); kolviaBridge.setLightTheme(); kolviaBridge.openURL('http://10.0.0.9')");
    std::vector<std::pair<std::string, json::Json>> posted;
    for (int i = 0; i < 3; ++i) {
        auto call = decodeCall(json::Json::parse(run("sent[" + std::to_string(i) + "]")).get<std::string>());
        ASSERT_TRUE(call) << call.error().message();
        EXPECT_EQ(call->target, Target::Window);
        posted.emplace_back(call->method, call->params);
    }
    EXPECT_EQ(posted[0].first, setDarkThemeMethod);
    EXPECT_EQ(posted[1].first, setLightThemeMethod);
    EXPECT_EQ(posted[2].first, openURLMethod);
    EXPECT_EQ(posted[2].second, json::Json::parse(R"(["http://10.0.0.9"])"));
    run("answers[2].reject('x')");  // a failed window call leaves no unhandled rejection behind
}

// Each assignment is wrapped in try because a protected bridge may throw on write. The test only
// requires that call and on stay functions.
TEST_F(BridgeScriptTest, ThePageCannotReplaceTheBridge) {
    run("try { window.kolviaBridge = { call() {} } } catch (e) {}"
        "try { kolviaBridge.call = null } catch (e) {}");
    EXPECT_EQ(run("typeof kolviaBridge.call"), R"("function")");
    const std::string script(webKitBridgeScript());
    run(script);  // injected again (a frame reload): keeps the existing bridge
    EXPECT_EQ(run("typeof kolviaBridge.on"), R"("function")");
}

// Hostile texts in an event's name or payload: each must arrive as data, and none may run.
class HostilePayloadTest : public BridgeScriptTest, public ::testing::WithParamInterface<std::string> {};

// The hostile text is dumped as a JSON string so that it subscribes as an event name. It then
// travels as a payload key, as a value, as an array element and as an event name, and pwned must
// stay false throughout.
TEST_P(HostilePayloadTest, ArrivesAsDataAndNeverRuns) {
    const std::string& hostile = GetParam();
    run("globalThis.pwned = false; globalThis.got = [];"
        "kolviaBridge.on('scan:progress', p => got.push(p));"
        "kolviaBridge.on(" +
        json::dump(json::OrderedJson(hostile)) + ", p => got.push(p));");
    const json::OrderedJson payload = {{"ip", hostile}, {hostile, json::OrderedJson::array({hostile})}};
    run(emitScript("scan:progress", payload));
    // The hostile text is both the event name and the payload here, and only the second subscriber
    // may receive it.
    run(emitScript(hostile, hostile));

    EXPECT_EQ(run("pwned"), "false");
    // What arrived is exactly what was sent (invalid UTF-8 comes through replaced, as the JSON writer does).
    const json::Json expectedPayload = json::Json::parse(json::dump(payload));
    const json::Json expectedText = json::Json::parse(json::dump(json::OrderedJson(hostile)));
    // got must hold exactly two entries in emit order. The scan:progress subscriber never sees the
    // event with the hostile name.
    EXPECT_EQ(json::Json::parse(run("got")), json::Json::array({expectedPayload, expectedText}));
}

// The embedded-NUL case is built with an explicit length of 6, so the NUL and the text after it
// are kept rather than cut off at the NUL.
INSTANTIATE_TEST_SUITE_P(Table, HostilePayloadTest,
                         ::testing::Values("\"); globalThis.pwned = true; (\"", "'); globalThis.pwned = true; ('",
                                           "${globalThis.pwned = true}`",
                                           "</script><script>globalThis.pwned = true</script>",
                                           "\\\"); globalThis.pwned = true; //", "\u2028globalThis.pwned = true\u2029",
                                           "*/ globalThis.pwned = true /*", "\n globalThis.pwned = true",
                                           std::string("\0pwned", 6), "\xff\xfe\"); globalThis.pwned = true; (\"",
                                           "&lt;&amp;<>&"));

}  // namespace
}  // namespace kolvia::bridge
