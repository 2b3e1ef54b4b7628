// The round trip of one call over the WebKit window's bridge: 1,000 Version calls made one after another from
// inside the real page in the real web view, each timed in the page. Prints the median and the 99th percentile
// in milliseconds. Needs a display (run under tests/shell/with_display.sh, as bench/browser/figures.sh does).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "shell/page_scheme.h"
#include "shell/page_view.h"

// The page's resource bundle, registered in main before the view is made.
extern "C" GResource* kolvia_page_get_resource(void);

namespace {

using namespace kolvia;
using namespace std::chrono_literals;

// Drives the default GLib main context by hand, one non-blocking iteration at a time. When nothing
// is pending it sleeps 0.5 ms instead of spinning. It returns false if limit passes first. done is
// checked before the deadline, so an already true done returns true at once.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        if (!g_main_context_pending(nullptr)) g_usleep(500);
    }
    return true;
}

// Filled in by scriptFinished; finished is set last and ends the spin.
struct ScriptResult {
    bool finished = false;
    std::string json;
    std::string error;
};

// Runs from a main-loop iteration inside spinUntil. It copies the error message before freeing the
// error, and writes the value as unindented JSON, or "null" when conversion gives nothing.
void scriptFinished(GObject* view, GAsyncResult* result, gpointer data) {
    auto* out = static_cast<ScriptResult*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (error != nullptr) {
        out->error = error->message;
        g_error_free(error);
    } else {
        char* text = jsc_value_to_json(value, 0);
        out->json = text != nullptr ? text : "null";
        g_free(text);
        g_object_unref(value);
    }
    out->finished = true;
}

// Runs as the body of an async function, which is what allows await. The calls are made one after
// another, so each time covers one whole round trip.
constexpr const char* timedCalls = R"js(
  const times = [];
  for (let i = 0; i < 1000; i++) {
    const start = performance.now();
    await kolviaBridge.call('main.App.Version', []);
    times.push(performance.now() - start);
  }
  return times;
)js";

}  // namespace

int main() {
    g_resources_register(kolvia_page_get_resource());
    gtk_init();
    // The process id keeps concurrent runs from sharing a data or cache directory.
    const auto dir = std::filesystem::temp_directory_path() / ("kolvia-round-trip-" + std::to_string(::getpid()));
    const bridge::WebDirs dirs{.data = (dir / "data").string(), .cache = (dir / "cache").string()};
    auto app = app::NewApp();
    {
        // The scope ends the page and the window before the directory is removed.
        shell::PageView page(dirs, *app);
        GtkWindow* window = GTK_WINDOW(gtk_window_new());
        gtk_window_set_default_size(window, 640, 720);
        gtk_window_set_child(window, GTK_WIDGET(page.view()));
        app->startup(withEventSink(Context::background(), page.bridge().events()));
        gtk_window_present(window);
        page.load();
        if (!spinUntil([&] { return !webkit_web_view_is_loading(page.view()); }, 30s)) {
            std::fprintf(stderr, "the page did not load\n");
            return 1;
        }
        // A predicate that is never true just processes events for the full second.
        spinUntil([] { return false; }, 1s);  // the page's own start-up calls settle
        ScriptResult result;
        // A length of -1 means the script is NUL-terminated. No arguments, world, source URI or
        // cancellable are passed.
        webkit_web_view_call_async_javascript_function(page.view(), timedCalls, -1, nullptr, nullptr, nullptr, nullptr,
                                                       scriptFinished, &result);
        if (!spinUntil([&] { return result.finished; }, 120s) || !result.error.empty()) {
            std::fprintf(stderr, "the timed calls failed: %s\n", result.error.c_str());
            return 1;
        }
        auto times = json::Json::parse(result.json).get<std::vector<double>>();
        std::sort(times.begin(), times.end());
        // For 1,000 times the median is element 500 and p99 is element 990 of the sorted list.
        std::printf("WebKit window bridge: %zu Version calls, median %.3f ms, p99 %.3f ms\n", times.size(),
                    times[times.size() / 2], times[times.size() * 99 / 100]);
        gtk_window_destroy(window);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
