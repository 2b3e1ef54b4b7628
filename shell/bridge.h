#pragma once
// The script bridge inside the window: the injected bridge object, the "kolvia" message handler that hands each
// call to App on a thread of its own and answers it on the main loop, the window calls, and the event sink that
// delivers App's events to the page.

#include <memory>

#include "app/app.h"
#include "bridge/call_runner.h"
#include "core/events.h"
#include "shell/gtk.h"

namespace kolvia::shell {

class Bridge {
public:
    // Installs the bridge script and the message handler into content, for the page shown in view.
    Bridge(WebKitWebView* view, WebKitUserContentManager* content, app::App& app);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Where App's events go: callable from any thread, delivered on the main loop in the order emitted.
    std::shared_ptr<EventSink> events() const { return events_; }

    // Calls whose answers are still outstanding.
    std::size_t callsInFlight() const { return runner_.inFlight(); }

private:
    static gboolean onMessage(WebKitUserContentManager* content, JSCValue* message, WebKitScriptMessageReply* reply,
                              gpointer self);
    void handleMessage(JSCValue* message, WebKitScriptMessageReply* reply);

    WebKitWebView* view_;  // owned by the window, which outlives the bridge
    GObjectPtr<WebKitUserContentManager> content_;
    gulong handlerId_ = 0;
    bridge::CallRunner runner_;
    std::shared_ptr<EventSink> events_;
};

}  // namespace kolvia::shell
