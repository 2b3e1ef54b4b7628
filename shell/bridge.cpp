/*
 * Connects the page's script to the program. The constructor injects the bridge script and
 * registers a reply-capable message handler whose signal reaches handleMessage on the main loop.
 * Each message is checked for the page's origin and decoded. Window calls are answered at once;
 * every other call goes to the CallRunner, whose completion callback stores the answer in a
 * PendingReply and queues deliverReply onto the main loop. Events go the other way through
 * ViewEvents, which batches scripts under a mutex and evaluates them in the view from one idle
 * callback.
 */
#include "shell/bridge.h"

#include <deque>
#include <mutex>

#include "app/bindings.h"
#include "bridge/bridge_script.h"
#include "bridge/message.h"
#include "bridge/trace.h"
#include "bridge/url_policy.h"
#include "core/log.h"
#include "core/quote.h"
#include "shell/main_loop.h"
#include "shell/window_calls.h"

namespace kolvia::shell {
using namespace kolvia::bridge;
namespace {

// One answer on its way from a call's thread to the main loop. Created and destroyed on the main loop only, so
// the WebKit objects it holds are never released on another thread.
struct PendingReply {
    ReplyPtr reply;
    GObjectPtr<JSCContext> context;
    std::string method;
    std::string text;
};

// Runs once on the main loop and returns G_SOURCE_REMOVE, after which destroyReply frees pending
// along with its reply and context references.
gboolean deliverReply(gpointer data) {
    auto* pending = static_cast<PendingReply*>(data);
    GObjectPtr<JSCValue> value =
        GObjectPtr<JSCValue>::adopt(jsc_value_new_string(pending->context.get(), pending->text.c_str()));
    webkit_script_message_reply_return_value(pending->reply.get(), value.get());
    // Only the first 300 characters are traced, which keeps large answers out of the log.
    trace("bridge: {} answered {}", pending->method, pending->text.substr(0, 300));
    return G_SOURCE_REMOVE;
}

void destroyReply(gpointer data) {
    delete static_cast<PendingReply*>(data);
}

// For answers known while still on the main loop; encodeReply turns the result into the JSON text
// the script parses.
void replyNow(JSCValue* message, WebKitScriptMessageReply* reply, const Result<json::OrderedJson>& result) {
    const std::string text = encodeReply(result);
    GObjectPtr<JSCValue> value =
        GObjectPtr<JSCValue>::adopt(jsc_value_new_string(jsc_value_get_context(message), text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
}

// Completion of one event script. The value is adopted only so it gets released, and a failure is
// logged, not passed on.
void eventDelivered(GObject* view, GAsyncResult* result, gpointer) {
    GError* raw = nullptr;
    auto value =
        GObjectPtr<JSCValue>::adopt(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &raw));
    if (raw != nullptr) {
        std::unique_ptr<GError, GErrorFree> error(raw);
        logf("delivering an event to the page: {}", error->message);
    }
}

// Delivers events to the page. Emitting only queues the script; one idle callback on the main loop runs what
// is queued, in order, so a burst of progress events costs one wake-up and never reaches the page out of order.
class ViewEvents final : public EventSink, public std::enable_shared_from_this<ViewEvents> {
public:
    explicit ViewEvents(WebKitWebView* view) { g_weak_ref_init(&view_, view); }
    ~ViewEvents() override { g_weak_ref_clear(&view_); }

    // Callable from any thread. The script is built before the lock is taken, so the lock covers
    // only the queue.
    void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
        std::string script = emitScript(name, payload);
        {
            std::lock_guard lock(mu_);
            queue_.push_back(std::move(script));
            // Only the first emit after a drain schedules a callback: ten progress events before
            // the main loop wakes become one drain running ten scripts.
            if (scheduled_) return;
            scheduled_ = true;
        }
        // The heap-held shared_ptr keeps this sink alive until release runs, even if the Bridge
        // has dropped its own pointer.
        queueOnMainLoop(drain, new std::shared_ptr<ViewEvents>(shared_from_this()), release);
    }

private:
    static gboolean drain(gpointer data) {
        ViewEvents& self = **static_cast<std::shared_ptr<ViewEvents>*>(data);
        std::deque<std::string> batch;
        {
            std::lock_guard lock(self.mu_);
            // The queue is emptied and scheduled_ cleared under one lock, so an emit after this
            // point schedules a new drain and is not lost.
            batch.swap(self.queue_);
            self.scheduled_ = false;
        }
        // The window may be gone already: then the events have nobody to reach.
        auto view = GObjectPtr<WebKitWebView>::adopt(static_cast<WebKitWebView*>(g_weak_ref_get(&self.view_)));
        if (!view) return G_SOURCE_REMOVE;
        for (const auto& script : batch) {
            // Evaluations start in batch order; each one completes later in eventDelivered.
            webkit_web_view_evaluate_javascript(view.get(), script.data(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, eventDelivered, nullptr);
        }
        return G_SOURCE_REMOVE;
    }
    static void release(gpointer data) { delete static_cast<std::shared_ptr<ViewEvents>*>(data); }

    // A weak reference, so pending events never keep a closed window's view alive.
    GWeakRef view_;
    std::mutex mu_;
    std::deque<std::string> queue_;
    bool scheduled_ = false;
};

}  // namespace

// view_ is borrowed, while content_ takes its own reference so the destructor can still
// unregister. The runner captures app by reference, so App must outlive the bridge.
Bridge::Bridge(WebKitWebView* view, WebKitUserContentManager* content, app::App& app)
    : view_(view),
      content_(GObjectPtr<WebKitUserContentManager>::ref(content)),
      runner_([&app](std::string_view method, const json::Json& params) { return app::dispatch(app, method, params); }),
      events_(std::make_shared<ViewEvents>(view)) {
    const std::string script(webKitBridgeScript());
    // Injected at document start into the top frame only, so the bridge exists before the page's
    // own scripts run.
    auto userScript = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, userScript);
    webkit_user_script_unref(userScript);

    const std::string name(messageHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, name.c_str(), nullptr);
    const std::string signal = "script-message-with-reply-received::" + name;
    // this is the signal's user data, so the handler is disconnected in the destructor before the
    // Bridge goes away.
    handlerId_ = g_signal_connect(content, signal.c_str(), G_CALLBACK(onMessage), this);
}

Bridge::~Bridge() {
    // Disconnecting first ensures no message reaches a Bridge that is being destroyed.
    g_signal_handler_disconnect(content_.get(), handlerId_);
    const std::string name(messageHandlerName);
    webkit_user_content_manager_unregister_script_message_handler(content_.get(), name.c_str(), nullptr);
}

gboolean Bridge::onMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer self) {
    static_cast<Bridge*>(self)->handleMessage(message, reply);
    // TRUE promises WebKit a reply. Every path of handleMessage gives one, either at once through
    // replyNow or later through deliverReply.
    return TRUE;  // every message is answered, some of them later
}

void Bridge::handleMessage(JSCValue* message, WebKitScriptMessageReply* reply) {
    // Only the embedded page may call the program; navigation elsewhere is refused, so this is a second lock.
    const char* uri = webkit_web_view_get_uri(view_);
    // A null URI is treated like a foreign one and logged as an empty quote.
    if (uri == nullptr || !isAppURI(uri)) {
        logf("refusing a bridge message from {}", quote(uri == nullptr ? "" : uri));
        replyNow(message, reply, fail("the program answers only its own pages"));
        return;
    }
    if (!jsc_value_is_string(message)) {
        replyNow(message, reply, fail("bridge message must be JSON text"));
        return;
    }
    // jsc_value_to_string returns a GLib allocation, so GFree releases it.
    std::unique_ptr<char, GFree> text(jsc_value_to_string(message));
    auto call = decodeCall(text.get());
    if (!call) {
        replyNow(message, reply, std::unexpected(call.error()));
        return;
    }
    trace("bridge: {} called", call->method);

    // For window methods other than openURL, only setDarkThemeMethod gives a dark frame; any
    // other, such as setLightTheme, gives a light one. The null answer goes out at once.
    if (call->target == Target::Window) {
        if (call->method == openURLMethod) {
            openURL(call->params);
        } else {
            setDarkFrame(call->method == setDarkThemeMethod);
        }
        replyNow(message, reply, json::OrderedJson(nullptr));
        return;
    }

    // Made on the main loop with its own references to the reply and context, since both must
    // outlive this handler.
    auto* pending = new PendingReply{
        .reply = ReplyPtr::ref(reply),
        .context = GObjectPtr<JSCContext>::ref(jsc_value_get_context(message)),
        .method = call->method,
        .text = {},
    };
    // The callback runs on the call's thread. It only stores the text and queues delivery, so
    // WebKit objects are touched only in deliverReply.
    runner_.start(call->method, std::move(call->params), [pending](std::string answer) {
        pending->text = std::move(answer);
        queueOnMainLoop(deliverReply, pending, destroyReply);
    });
}

}  // namespace kolvia::shell
