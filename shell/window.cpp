#include "shell/window.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "bridge/message.h"
#include "bridge/url_policy.h"
#include "bridge/web_dirs.h"
#include "core/context.h"
#include "core/log.h"
#include "core/quote.h"
#include "shell/gtk.h"
#include "shell/page_view.h"
#include "shell/runtime_version.h"
#include "shell/x11_placement.h"

namespace kolvia::shell {
using namespace kolvia::bridge;
namespace {

constexpr const char* iconName = "kolvia-finder";

bool envSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

Status openDisplay() {
    if (!envSet("DISPLAY") && !envSet("WAYLAND_DISPLAY")) {
        return fail("cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set");
    }
    if (!gtk_init_check()) {
        const char* name = std::getenv(envSet("WAYLAND_DISPLAY") ? "WAYLAND_DISPLAY" : "DISPLAY");
        return fail("cannot open the display {}", quote(name));
    }
    return {};
}

// Why the run ended early, set by the web view's signals; the loop quits as soon as it is set.
struct RunState {
    GMainLoop* loop = nullptr;
    std::optional<Error> failure;

    void stop(Error error) {
        if (!failure) failure = std::move(error);
        g_main_loop_quit(loop);
    }
};

gboolean onCloseRequest(GtkWindow*, gpointer data) {
    g_main_loop_quit(static_cast<RunState*>(data)->loop);
    return FALSE;
}

void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    const char* why = "it ended";
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            why = "it crashed";
            break;
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            why = "it ran out of memory";
            break;
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            why = "it was terminated";
            break;
    }
    static_cast<RunState*>(data)->stop(Error(fmt::format("the web view's process stopped: {}", why)));
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error, gpointer data) {
    // A refused navigation or a superseded load is no failure of the page itself.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
        uri == nullptr || !isAppURI(uri)) {
        return FALSE;
    }
    static_cast<RunState*>(data)->stop(Error(fmt::format("cannot load the page {}: {}", quote(uri), error->message)));
    return TRUE;
}

void useIcon(GdkDisplay* display) {
    // The installed hicolor theme comes first; the copy inside the program covers a run from the build tree.
    const std::string fallback(iconResourceRoot);
    gtk_icon_theme_add_resource_path(gtk_icon_theme_get_for_display(display), fallback.c_str());
    gtk_window_set_default_icon_name(iconName);
}

// Ends the process at once, with the status that the run's end deserves: no destructor runs, no static object is
// torn down, no thread is waited for.
[[noreturn]] void endWithCallsRunning(const std::optional<Error>& failure) {
    if (failure) logLine(failure->message());
    ::_exit(failure ? 1 : 0);
}

void whiteBackground(GdkDisplay* display) {
    auto provider = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), "window.kolvia-finder { background-color: #ffffff; }", -1);
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider.get()),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

Status runWindow(const WindowOptions& options, app::App& app) {
    TRY(checkWebKitVersion({webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version()}));
    // The desktop entry, the icon and the window manager's class all go by this name.
    g_set_prgname("kolvia-finder");
    g_set_application_name("Kolvia Finder");
    TRY(openDisplay());
    GdkDisplay* display = gdk_display_get_default();
    useIcon(display);
    whiteBackground(display);

    auto loop =
        std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)>(g_main_loop_new(nullptr, FALSE), g_main_loop_unref);
    RunState state{.loop = loop.get(), .failure = std::nullopt};

    PageView page(webDirs(), app);

    // The window is owned by GTK's list of toplevels; the extra reference keeps it valid until the view is gone.
    auto window = GObjectPtr<GtkWindow>::ref(GTK_WINDOW(gtk_window_new()));
    gtk_widget_add_css_class(GTK_WIDGET(window.get()), "kolvia-finder");
    gtk_window_set_title(window.get(), options.title.c_str());
    gtk_window_set_default_size(window.get(), options.width, options.height);
    gtk_widget_set_size_request(GTK_WIDGET(window.get()), options.minWidth, options.minHeight);
    gtk_window_set_resizable(window.get(), TRUE);
    gtk_window_set_icon_name(window.get(), iconName);
    g_signal_connect(window.get(), "close-request", G_CALLBACK(onCloseRequest), &state);
    gtk_window_set_child(window.get(), GTK_WIDGET(page.view()));
    g_signal_connect(page.view(), "web-process-terminated", G_CALLBACK(onWebProcessTerminated), &state);
    g_signal_connect(page.view(), "load-failed", G_CALLBACK(onLoadFailed), &state);

    // Before the page loads, so that no call can reach App ahead of its context.
    app.startup(withEventSink(Context::background(), page.bridge().events()));

    centreOnX11(window.get(), options.width, options.height);
    gtk_window_present(window.get());
    page.load();

    g_main_loop_run(loop.get());

    // Calls that still run use App and the bridge, and nothing they might reach may be torn down under them:
    // the process ends here, before any teardown. Closing the window waits for no operation.
    if (page.bridge().callsInFlight() > 0) endWithCallsRunning(state.failure);
    // Closing destroyed the window already; a failure stopped the loop with the window still open.
    if (gtk_widget_get_visible(GTK_WIDGET(window.get()))) gtk_window_destroy(window.get());
    if (state.failure) return std::unexpected(*state.failure);
    return {};
}

}  // namespace kolvia::shell
