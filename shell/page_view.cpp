/*
 * Builds the web view the window shows. It makes a new web context with the app scheme registered,
 * a network session on the given data and cache directories, and a user content manager that the
 * view and the Bridge share. The view's settings turn off developer tools, script-opened windows,
 * swipe navigation and file-URL access. The constructor makes the view first and the Bridge last,
 * and the destructor drops the Bridge first. load only starts the start page, so the caller can
 * wire the view's signals before anything loads.
 */
#include "shell/page_view.h"

#include <string>

#include "bridge/trace.h"
#include "bridge/url_policy.h"
#include "shell/page_scheme.h"

namespace kolvia::shell {
using namespace kolvia::bridge;
namespace {

// Returning TRUE marks the signal as handled, so WebKit shows no menu at all.
gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, WebKitHitTestResult*, gpointer) {
    return TRUE;  // no browser menu: Reload or Inspect would only confuse
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    // Only the finished event is traced, with the view's URI at that moment; the other load events
    // pass silently.
    if (event == WEBKIT_LOAD_FINISHED) trace("page: loaded {}", webkit_web_view_get_uri(view));
}

// Each view gets its own settings object, with every flag below switched off explicitly rather
// than left at WebKit's defaults.
GObjectPtr<WebKitSettings> viewSettings() {
    auto settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings.get(), FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings.get(), FALSE);
    return settings;
}

}  // namespace

// Members are initialised in declaration order, so context_, session_ and content_ exist before
// the body builds view_ from all three.
PageView::PageView(const WebDirs& dirs, app::App& app)
    : context_(GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new())),
      session_(
          GObjectPtr<WebKitNetworkSession>::adopt(webkit_network_session_new(dirs.data.c_str(), dirs.cache.c_str()))),
      content_(GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new())) {
    // The scheme is registered before any view uses this context, so the first load of the start
    // URI finds its handler.
    registerPageScheme(context_.get());
    auto settings = viewSettings();
    // The view comes with a floating reference; sinking it makes this object its owner alongside the window.
    view_ = GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(g_object_ref_sink(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "network-session", session_.get(),
                     "user-content-manager", content_.get(), "settings", settings.get(), nullptr))));
    // Opaque white, with all four channels at 1.0, matches the white background that the window's
    // CSS gives it.
    const GdkRGBA white{1.0F, 1.0F, 1.0F, 1.0F};
    webkit_web_view_set_background_color(view_.get(), &white);
    confinePage(view_.get());
    g_signal_connect(view_.get(), "context-menu", G_CALLBACK(onContextMenu), nullptr);
    g_signal_connect(view_.get(), "load-changed", G_CALLBACK(onLoadChanged), nullptr);
    // The Bridge is created only once the view is fully set up, and it is handed the view, the
    // shared content manager and App.
    bridge_ = std::make_unique<Bridge>(view_.get(), content_.get(), app);
}

PageView::~PageView() {
    // The Bridge was given raw pointers to view_ and content_, so it is dropped explicitly before
    // their references are released.
    bridge_.reset();
}

void PageView::load() {
    // startURI is copied into a std::string only to pass a C string to WebKit.
    webkit_web_view_load_uri(view_.get(), std::string(startURI).c_str());
}

}  // namespace kolvia::shell
