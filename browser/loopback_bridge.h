#pragma once
// The loopback carrier of the script bridge: an HTTP server on 127.0.0.1 that serves the embedded page with the
// bridge object, takes the page's calls and hands them to App, and streams answers and events back. Only the
// page that holds the token gets anything (request_guard.h).

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "bridge/call_runner.h"
#include "browser/bounded_server.h"
#include "browser/event_hub.h"
#include "browser/request_guard.h"
#include "core/error.h"
#include "core/events.h"

namespace kolvia::browser {

struct LoopbackOptions {
    ServerLimits limits;
    HubLimits hub;
    std::chrono::milliseconds keepAlive{1'000};  // how often an idle stream is probed, which notices a page gone
};

class LoopbackBridge {
public:
    // openURL receives the URLs that the open-URL call allows; it starts the user's browser.
    LoopbackBridge(app::App& app, std::string token, std::function<void(const std::string& url)> openURL,
                   LoopbackOptions options = {});
    ~LoopbackBridge();
    LoopbackBridge(const LoopbackBridge&) = delete;
    LoopbackBridge& operator=(const LoopbackBridge&) = delete;

    // Binds 127.0.0.1:port (0: any free port) and serves on a thread of its own. Returns the port.
    Result<int> listen(int port);
    // Stops serving: every stream ends, and the threads of open connections end within the write time.
    void stop();

    int port() const { return self_.port; }
    // The first address of the page, with the token: http://127.0.0.1:PORT/?token=...
    std::string startURL() const;

    // Where App's events go; callable from any thread.
    std::shared_ptr<EventSink> events() const { return events_; }
    EventHub& hub() { return *hub_; }
    std::size_t callsInFlight() const { return runner_.inFlight(); }

private:
    void route();
    void serveCall(const httplib::Request& request, httplib::Response& response);
    void serveEvents(const httplib::Request& request, httplib::Response& response);
    void servePage(const httplib::Request& request, httplib::Response& response);

    Endpoint self_;
    LoopbackOptions options_;
    std::function<void(const std::string&)> openURL_;
    std::shared_ptr<EventHub> hub_;
    std::shared_ptr<EventSink> events_;
    bridge::CallRunner runner_;
    BoundedServer server_;
    std::string indexHtml_;
    std::string bridgeScript_;
    std::thread thread_;
};

}  // namespace kolvia::browser
