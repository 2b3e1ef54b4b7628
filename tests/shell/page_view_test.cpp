// The real web view on the real embedded page, set up as the program sets it up: the bridge, events, the page's
// security policy and the confinement to the page, seen from inside the page. Needs a display (with_display.sh).
#include "shell/page_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "bridge/url_policy.h"
#include "core/context.h"
#include "core/log.h"
#include "shell/page_scheme.h"

// Referencing the embedded resource links it in; it registers itself when the program starts.
extern "C" GResource* kolvia_page_get_resource(void);

namespace kolvia::shell {
using namespace kolvia::bridge;
namespace {

using namespace std::chrono_literals;

// Runs the main loop until done() holds or the limit passes; true when done() held.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        if (!g_main_context_pending(nullptr)) g_usleep(2000);
    }
    return true;
}

struct ScriptResult {
    bool finished = false;
    std::string json;   // the value as JSON
    std::string error;  // set when the script threw
};

void scriptFinished(GObject* view, GAsyncResult* result, gpointer data) {
    auto* out = static_cast<ScriptResult*>(data);
    GError* error = nullptr;
    auto value = GObjectPtr<JSCValue>::adopt(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error));
    if (error != nullptr) {
        out->error = error->message;
        g_error_free(error);
    } else if (jsc_value_is_undefined(value.get())) {
        out->json = "null";
    } else {
        std::unique_ptr<char, GFree> text(jsc_value_to_json(value.get(), 0));
        out->json = text ? text.get() : "null";
    }
    out->finished = true;
}

class PageViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_NE(kolvia_page_get_resource(), nullptr);
        if (std::getenv("DISPLAY") == nullptr) return;
        gtk_init();
    }

    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display; run under with_display.sh";
        ASSERT_TRUE(checkPageTree());
        dir_ = std::filesystem::temp_directory_path() /
               ("kolvia-view-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_));
        dirs_ = {.data = (dir_ / "data").string(), .cache = (dir_ / "cache").string()};
        open();
    }

    void TearDown() override {
        close();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Opens a window on the page, as a start of the program does, and waits until the page has loaded.
    void open() {
        app_ = app::NewApp();
        page_ = std::make_unique<PageView>(dirs_, *app_);
        window_ = GObjectPtr<GtkWindow>::ref(GTK_WINDOW(gtk_window_new()));
        gtk_window_set_default_size(window_.get(), 640, 720);
        gtk_window_set_child(window_.get(), GTK_WIDGET(page_->view()));
        app_->startup(withEventSink(Context::background(), page_->bridge().events()));
        gtk_window_present(window_.get());
        page_->load();
        ASSERT_TRUE(spinUntil([this] { return !webkit_web_view_is_loading(page_->view()); }, 30s));
        ASSERT_EQ(uri(), startURI);
        // The page's own start-up calls are answered before the test begins.
        ASSERT_TRUE(spinUntil([this] { return page_->bridge().callsInFlight() == 0; }, 10s));
    }

    void close() {
        if (window_) gtk_window_destroy(window_.get());
        window_ = {};
        page_.reset();
        spinUntil([] { return false; }, 200ms);  // let WebKit finish tearing down
    }

    std::string uri() const {
        const char* current = webkit_web_view_get_uri(page_->view());
        return current == nullptr ? "" : current;
    }

    // Runs body as an async function in the page and returns its result as JSON.
    json::Json inPage(const std::string& body) {
        ScriptResult result;
        webkit_web_view_call_async_javascript_function(page_->view(), body.c_str(), -1, nullptr, nullptr, nullptr,
                                                       nullptr, scriptFinished, &result);
        if (!spinUntil([&] { return result.finished; }, 20s)) {
            ADD_FAILURE() << "no result within 20 s: " << body;
            return nullptr;
        }
        if (!result.error.empty()) {
            ADD_FAILURE() << "the script threw: " << result.error << "\n" << body;
            return nullptr;
        }
        return json::Json::parse(result.json);
    }

    static inline int counter_ = 0;
    std::filesystem::path dir_;
    WebDirs dirs_;
    std::unique_ptr<app::App> app_;
    std::unique_ptr<PageView> page_;
    GObjectPtr<GtkWindow> window_;
};

TEST_F(PageViewTest, CallsResolveWithResultsAndRejectWithErrors) {
    EXPECT_EQ(inPage("return await kolviaBridge.call('main.App.Version', [])"), "1.10.0");
    EXPECT_TRUE(inPage("return await kolviaBridge.call('main.App.Subnets', [])").is_array());
    EXPECT_EQ(inPage("return await kolviaBridge.call('main.App.ValidateCIDR', ['10.0.0.0/24'])"), nullptr);

    const json::Json rejected = inPage(R"js(
      const outcomes = [];
      for (const [name, args] of [['main.App.ValidateCIDR', [8]], ['main.App.Version', ['x']], ['main.App.Nope', []],
                                  ['main.App.ValidateCIDR', ['10.0.0.0/33']]]) {
        try {
          await kolviaBridge.call(name, args);
          outcomes.push('resolved');
        } catch (e) {
          outcomes.push([e instanceof Error, e.message]);
        }
      }
      return outcomes;
    )js");
    ASSERT_TRUE(rejected.is_array()) << rejected.dump();
    ASSERT_EQ(rejected.size(), 4U);
    EXPECT_EQ(rejected[0],
              json::Json::parse(R"([true,"main.App.ValidateCIDR: argument 1 must be a string, got number"])"));
    EXPECT_EQ(rejected[1], json::Json::parse(R"([true,"main.App.Version takes 0 argument(s), got 1"])"));
    EXPECT_EQ(rejected[2], json::Json::parse(R"([true,"unknown operation \"main.App.Nope\""])"));
    EXPECT_EQ(rejected[3][0], true);
    EXPECT_EQ(rejected[3][1], app_->ValidateCIDR("10.0.0.0/33").error().message());
}

TEST_F(PageViewTest, EventsReachThePageAsData) {
    inPage(R"js(
      globalThis.pwned = false;
      globalThis.got = [];
      globalThis.off = kolviaBridge.on('scan:progress', p => got.push(p));
      kolviaBridge.on('update:progress', p => got.push(p));
      return null;
    )js");
    const std::string hostile = "\"); globalThis.pwned = true; (\"</script>";
    auto sink = page_->bridge().events();
    sink->emit("scan:progress", 0.25);
    sink->emit("update:progress", json::OrderedJson{{"ip", hostile}, {"stage", "upload"}, {"done", 1}});
    sink->emit("scan:progress", 1);
    ASSERT_TRUE(spinUntil([&] { return inPage("return got.length") == 3; }, 10s));
    inPage("off(); return null");
    sink->emit("scan:progress", 0.5);
    sink->emit("update:progress", json::OrderedJson{{"ip", "10.0.0.1"}, {"stage", "download"}, {"done", 0}});
    ASSERT_TRUE(spinUntil([&] { return inPage("return got.length") == 4; }, 10s));

    const json::Json got = inPage("return got");
    EXPECT_EQ(got[0], 0.25);
    EXPECT_EQ(got[1], json::Json({{"ip", hostile}, {"stage", "upload"}, {"done", 1}}));
    EXPECT_EQ(got[2], 1);
    EXPECT_EQ(got[3]["stage"], "download");  // the unsubscribed callback no longer sees scan:progress
    EXPECT_EQ(inPage("return pwned"), false);
}

TEST_F(PageViewTest, ThePageStaysOnItsOwnFiles) {
    // Loopback addresses only: a policy that failed would otherwise send the view onto the network.
    inPage("location.href = 'http://127.0.0.1:9/'; return null");
    spinUntil([] { return false; }, 500ms);
    EXPECT_EQ(uri(), startURI);
    EXPECT_EQ(inPage("return window.open('http://127.0.0.1:9/') === null"), true);
    inPage(
        "document.body.insertAdjacentHTML('beforeend', '<a id=out href=\"http://127.0.0.1:9/\">x</a>');"
        "document.getElementById('out').click(); return null");
    spinUntil([] { return false; }, 500ms);
    EXPECT_EQ(uri(), startURI);
    // The page's policy forbids eval and loading from anywhere else.
    EXPECT_EQ(inPage("try { eval('1'); return 'ran' } catch (e) { return e.name }"), "EvalError");
    EXPECT_EQ(inPage("try { await fetch('http://127.0.0.1:9/'); return 'fetched' } catch (e) { return 'refused' }"),
              "refused");
}

bool prefersDark() {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark != FALSE;
}

TEST_F(PageViewTest, WindowCallsSwitchTheFrameAndRefuseBadURLs) {
    std::vector<std::string> logged;
    // Only the shell's refusals: the page's own start-up calls may still log their failures meanwhile.
    setLogOutputForTesting([&](std::string_view line) {
        if (line.find("refusing") != std::string_view::npos) logged.emplace_back(line);
    });

    inPage("kolviaBridge.setDarkTheme(); return null");
    EXPECT_TRUE(spinUntil(prefersDark, 20s));
    inPage("kolviaBridge.setLightTheme(); return null");
    EXPECT_TRUE(spinUntil([] { return !prefersDark(); }, 20s));

    // Only refusals: an allowed address would start whatever browser this machine has.
    inPage("kolviaBridge.openURL('javascript:alert(1)'); kolviaBridge.openURL('file:///etc/passwd'); return null");
    EXPECT_TRUE(spinUntil([&] { return logged.size() >= 2; }, 20s));
    setLogOutputForTesting({});
    ASSERT_EQ(logged.size(), 2U);
    EXPECT_THAT(logged[0], ::testing::EndsWith(
                               " refusing to open \"javascript:alert(1)\": only http and https addresses are opened, "
                               "not \"javascript:\""));
    EXPECT_THAT(logged[1], ::testing::HasSubstr("refusing to open \"file:///etc/passwd\""));
}

TEST_F(PageViewTest, LocalStorageOutlivesARestart) {
    inPage("localStorage.setItem('theme', 'dark'); return null");
    close();
    open();
    EXPECT_EQ(inPage("return localStorage.getItem('theme')"), "dark");
}

}  // namespace
}  // namespace kolvia::shell
