#pragma once
// The web view on the embedded page, set up as the program runs it: the app scheme, the data directories, the
// bridge, no context menu, no developer tools, navigation confined to the page.

#include <memory>

#include "app/app.h"
#include "bridge/web_dirs.h"
#include "shell/bridge.h"
#include "shell/gtk.h"

namespace kolvia::shell {

class PageView {
public:
    PageView(const bridge::WebDirs& dirs, app::App& app);
    ~PageView();
    PageView(const PageView&) = delete;
    PageView& operator=(const PageView&) = delete;

    WebKitWebView* view() const { return view_.get(); }
    Bridge& bridge() const { return *bridge_; }

    // Starts loading the start page.
    void load();

private:
    GObjectPtr<WebKitWebContext> context_;
    GObjectPtr<WebKitNetworkSession> session_;
    GObjectPtr<WebKitUserContentManager> content_;
    GObjectPtr<WebKitWebView> view_;
    std::unique_ptr<Bridge> bridge_;
};

}  // namespace kolvia::shell
