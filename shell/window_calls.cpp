/*
 * Serves two window calls from the page. One flips GTK's dark-theme preference for the native
 * frame. The other checks a one-text URL argument and hands it to the desktop's default handler
 * asynchronously, and it only logs a refusal or a failure.
 */
#include "shell/window_calls.h"

#include <memory>

#include "bridge/url_policy.h"
#include "core/log.h"
#include "core/quote.h"
#include "shell/gtk.h"

namespace kolvia::shell {
using namespace kolvia::bridge;
namespace {

void browserStarted(GObject*, GAsyncResult* result, gpointer data) {
    // The URL copy that openURL made with g_strdup arrives as data; wrapping it here frees it when
    // the callback returns, on success or failure.
    std::unique_ptr<char, GFree> url(static_cast<char*>(data));
    GError* raw = nullptr;
    if (!g_app_info_launch_default_for_uri_finish(result, &raw)) {
        std::unique_ptr<GError, GErrorFree> error(raw);
        logf("opening {} in the browser: {}", quote(url.get()), error->message);
    }
}

}  // namespace

void setDarkFrame(bool dark) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

void openURL(const json::Json& params) {
    if (!params.is_array() || params.size() != 1 || !params[0].is_string()) {
        logLine("refusing to open a URL: the call did not pass one text");
        return;
    }
    const std::string url = params[0].get<std::string>();
    if (auto allowed = checkOpenURL(url); !allowed) {
        logLine(allowed.error().message());
        return;
    }
    g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, browserStarted, g_strdup(url.c_str()));
}

}  // namespace kolvia::shell
