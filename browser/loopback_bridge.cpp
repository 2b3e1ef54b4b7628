/*
 * Serves the embedded page and the script bridge over HTTP on 127.0.0.1. Every request first
 * passes a guard: refusalReason answers 403, and a first visit carrying the token gets a cookie
 * and a redirect to "/", before any route runs. A call is posted and answered at once with 202;
 * its real answer is written later, as a reply frame, to the event stream that the same session
 * header opened in the EventHub. That stream starts with a ready frame and then carries replies,
 * App's events (broadcast by HubEvents) and keep-alive comments. The order is construction (which
 * sets the routes), listen, then stop, which the destructor also runs.
 */
#include "browser/loopback_bridge.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "app/bindings.h"
#include "bridge/message.h"
#include "bridge/trace.h"
#include "bridge/url_policy.h"
#include "browser/loopback_script.h"
#include "browser/page_files.h"
#include "core/log.h"

namespace kolvia::browser {
namespace {

using bridge::trace;

// Frames one server-sent event: eventFrame("{\"ready\":true}") gives "data: {\"ready\":true}"
// followed by a blank line.
std::string eventFrame(std::string_view data) {
    return fmt::format("data: {}\n\n", data);
}

// The answer is spliced in as it stands, so it must already be JSON text: id 7 with {"ok":1} gives
// data: {"reply":7,"answer":{"ok":1}}.
std::string replyFrame(std::int64_t id, std::string_view answer) {
    return eventFrame(fmt::format(R"({{"reply":{},"answer":{}}})", id, answer));
}

// Wraps each App event as {"event":name,"payload":...} and hands it to the hub's broadcast, not to
// one session's answer.
class HubEvents final : public EventSink {
public:
    explicit HubEvents(std::shared_ptr<EventHub> hub) : hub_(std::move(hub)) {}
    void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
        json::OrderedJson message = json::OrderedJson::object();
        message["event"] = std::string(name);
        message["payload"] = payload;
        hub_->broadcast(eventFrame(json::dump(message)));
    }

private:
    std::shared_ptr<EventHub> hub_;
};

// The view points into the request's header map and is valid only while the request lives.
std::optional<std::string_view> header(const httplib::Request& request, const char* name) {
    const auto it = request.headers.find(name);
    if (it == request.headers.end()) return std::nullopt;
    return std::string_view(it->second);
}

// Cookie may come as several headers; they are joined with "; " into the one string a single
// header would hold.
std::string allCookies(const httplib::Request& request) {
    std::string cookies;
    const auto [begin, end] = request.headers.equal_range("Cookie");
    for (auto it = begin; it != end; ++it) {
        if (!cookies.empty()) cookies += "; ";
        cookies += it->second;
    }
    return cookies;
}

// The reason goes to the request's note rather than to the body, which carries only "forbidden"
// for 403 and "refused" otherwise.
void refuse(httplib::Response& response, int status, std::string why) {
    BoundedServer::currentNote().refusal = std::move(why);
    response.status = status;
    response.set_header("Connection", "close");
    response.set_content(status == 403 ? "forbidden\n" : "refused\n", "text/plain; charset=utf-8");
}

// Like refuse, but the body is {"error":message}, which the page's script shows as the call's
// error text.
void errorAnswer(httplib::Response& response, int status, const std::string& message) {
    BoundedServer::currentNote().refusal = message;
    response.status = status;
    response.set_header("Connection", "close");
    json::OrderedJson body = json::OrderedJson::object();
    body["error"] = message;
    response.set_content(json::dump(body), "application/json");
}

}  // namespace

// Members are built in declaration order, so hub_ exists before events_ wraps it. runner_ keeps
// app by reference, so app must outlive the bridge. Without a /index.html page file, indexHtml_
// stays empty.
LoopbackBridge::LoopbackBridge(app::App& app, std::string token, std::function<void(const std::string&)> openURL,
                               LoopbackOptions options)
    : self_{.port = 0, .token = std::move(token)},
      options_(options),
      openURL_(std::move(openURL)),
      hub_(std::make_shared<EventHub>(options.hub)),
      events_(std::make_shared<HubEvents>(hub_)),
      runner_([&app](std::string_view method, const json::Json& params) { return app::dispatch(app, method, params); }),
      server_(options.limits, [](std::string_view line) { logLine(line); }),
      bridgeScript_(loopbackBridgeScript()) {
    // The script tag is inserted once here, and the rewritten page is served from then on.
    if (const auto index = findPageFile("/index.html")) indexHtml_ = withBridgeScriptTag(index->bytes);
    route();
}

// Joining in stop before the members go matters: destroying a std::thread that is still joinable
// ends the program.
LoopbackBridge::~LoopbackBridge() {
    stop();
}

Result<int> LoopbackBridge::listen(int port) {
    // Port 0 lets the server pick and return a free port; an explicit port is returned as it is,
    // or -1 when it cannot be bound.
    const int bound =
        port == 0 ? server_.bind_to_any_port("127.0.0.1") : (server_.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) {
        if (port == 0) return fail("cannot listen on 127.0.0.1");
        return fail("cannot listen on 127.0.0.1:{}: the port is taken or not allowed", port);
    }
    self_.port = bound;
    // listen_after_bind blocks on this thread until stop.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The server counts as running only once its thread has begun; a stop before that would find nothing to stop
    // and then wait for that thread for ever.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls every millisecond for at most five seconds.
    while (!server_.is_running()) {
        if (std::chrono::steady_clock::now() > giveUp) return fail("the server on 127.0.0.1:{} did not start", bound);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return bound;
}

void LoopbackBridge::stop() {
    // Shutting the hub first makes streams waiting in next return nothing, so their content
    // providers return false and their connections can end while the server stops.
    hub_->shutdown();
    server_.stop();
    // The joinable test lets stop run twice (explicitly and from the destructor) or without any
    // listen.
    if (thread_.joinable()) thread_.join();
}

std::string LoopbackBridge::startURL() const {
    return fmt::format("http://127.0.0.1:{}/?token={}", self_.port, self_.token);
}

void LoopbackBridge::route() {
    // These headers go on every response, refusals and redirects included.
    server_.set_default_headers({
        {"Cache-Control", "no-store"},
        {"Content-Security-Policy", bridge::contentSecurityPolicy(bridge::PageConnects::OwnOrigin)},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
        {"Cross-Origin-Opener-Policy", "same-origin"},
    });
    // Returning Handled ends the request here; Unhandled passes it on to the routes below.
    server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        const std::string cookies = allCookies(request);
        std::optional<std::string_view> queryToken;
        if (request.has_param("token")) {
            const auto it = request.params.find("token");
            queryToken = std::string_view(it->second);
        }
        // RequestFacts holds views into request and into the local cookies, so it must not outlive
        // this handler.
        const RequestFacts facts{
            .method = request.method,
            .path = request.path,
            .host = header(request, "Host"),
            .origin = header(request, "Origin"),
            .fetchSite = header(request, "Sec-Fetch-Site"),
            .session = header(request, std::string(sessionHeader).c_str()),
            .cookies = cookies,
            .queryToken = queryToken,
        };
        if (auto why = refusalReason(facts, self_)) {
            refuse(response, 403, std::move(*why));
            return httplib::Server::HandlerResponse::Handled;
        }
        // The 303 sends the browser to "/" with no token in the query; the cookie is HttpOnly, so
        // page script cannot read it, and SameSite=Strict, so cross-site requests do not carry it.
        if (isFirstVisit(facts, self_)) {
            response.status = 303;
            response.set_header("Location", "/");
            response.set_header("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict",
                                                          tokenCookieName(self_.port), self_.token));
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Only POST reaches the call and event routes; a GET to those paths falls through to the page
    // route.
    server_.Post(std::string(callPath), [this](const httplib::Request& request, httplib::Response& response) {
        serveCall(request, response);
    });
    server_.Post(std::string(eventsPath), [this](const httplib::Request& request, httplib::Response& response) {
        serveEvents(request, response);
    });
    server_.Get(".*",
                [this](const httplib::Request& request, httplib::Response& response) { servePage(request, response); });
}

void LoopbackBridge::servePage(const httplib::Request& request, httplib::Response& response) {
    if (request.path == bridgeScriptPath) {
        response.set_content(bridgeScript_, "text/javascript; charset=utf-8");
        return;
    }
    // Browsers ask for it on their own; the page has none, and a missing one is no refusal worth a log line.
    if (request.path == "/favicon.ico") {
        response.status = 204;
        return;
    }
    // A path that pagePath rejects and a path with no page file both end as 404.
    const auto path = bridge::pagePath(request.path);
    const auto file = path ? findPageFile(*path) : std::nullopt;
    if (!file) {
        refuse(response, 404, "no such file in the page");
        return;
    }
    const std::string type(bridge::contentTypeFor(*path));
    if (*path == "/index.html") {
        response.set_content(indexHtml_, type);
    } else {
        response.set_content(std::string(file->bytes), type);
    }
}

void LoopbackBridge::serveCall(const httplib::Request& request, httplib::Response& response) {
    // The session names the event stream that will carry this call's answer.
    const std::string session(*header(request, std::string(sessionHeader).c_str()));  // the guard checked it
    auto call = bridge::decodeCall(request.body);
    if (!call) {
        errorAnswer(response, 400, call.error().message());
        return;
    }
    trace("bridge: {} called", call->method);
    const std::int64_t id = call->id;
    // Window calls are handled on this thread and always answered with null, even when the URL is
    // refused; a refusal is only logged.
    if (call->target == bridge::Target::Window) {
        if (call->method == bridge::openURLMethod) {
            const auto& params = call->params;
            if (!params.is_array() || params.size() != 1 || !params[0].is_string()) {
                logLine("refusing to open a URL: the call did not pass one text");
            } else if (auto allowed = bridge::checkOpenURL(params[0].get<std::string>()); !allowed) {
                logLine(allowed.error().message());
            } else {
                openURL_(params[0].get<std::string>());
            }
        }
        // The theme calls have nothing to do here: the page sets its own colour scheme.
        hub_->answer(session, replyFrame(id, bridge::encodeReply(json::OrderedJson(nullptr))));
    } else {
        // The callback copies the hub pointer, session, id and method, since it may run after this
        // handler has returned.
        runner_.start(call->method, std::move(call->params),
                      [hub = hub_, session, id, method = call->method](std::string answer) {
                          // Only the first 300 characters of the answer reach the trace.
                          trace("bridge: {} answered {}", method, answer.substr(0, 300));
                          hub->answer(session, replyFrame(id, answer));
                      });
    }
    // 202 means only that the call was accepted; the page's script treats any other status as a
    // failed call.
    response.status = 202;
    response.set_content("{}", "application/json");
}

void LoopbackBridge::serveEvents(const httplib::Request& request, httplib::Response& response) {
    const std::string session(*header(request, std::string(sessionHeader).c_str()));
    // A failed open, for instance at the hub's limits, answers 503 with the reason as JSON.
    auto opened = hub_->open(session);
    if (!opened) {
        errorAnswer(response, 503, opened.error().message());
        return;
    }
    trace("bridge: a page connected ({} open)", hub_->connected());
    const auto keepAlive = options_.keepAlive;
    std::shared_ptr<EventHub::Stream> stream = std::move(*opened);
    // The provider is called again and again: the first call writes the ready frame, which the
    // page waits for before posting calls. Each later call blocks up to keepAlive in next, where
    // an empty message means nothing came and is sent as a comment line, which the page ignores.
    // Returning false ends the response.
    response.set_chunked_content_provider(
        "text/event-stream",
        [stream, keepAlive, greeted = false](std::size_t, httplib::DataSink& sink) mutable {
            if (!greeted) {
                greeted = true;
                const std::string ready = eventFrame(R"({"ready":true})");
                return sink.write(ready.data(), ready.size());
            }
            const auto message = stream->next(keepAlive);
            if (!message) return false;  // taken over, or the program is ending
            // An idle stream still writes now and then: a page that left is noticed at the next write.
            const std::string frame = message->empty() ? std::string(": keep-alive\n\n") : *message;
            return sink.write(frame.data(), frame.size());
        },
        [stream, hub = hub_](bool) {
            stream->close();
            trace("bridge: a page disconnected ({} open)", hub->connected());
        });
}

}  // namespace kolvia::browser
