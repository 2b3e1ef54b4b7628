#include "browser/run_loopback.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/app.h"
#include "bridge/web_dirs.h"
#include "browser/ending.h"
#include "browser/launch.h"
#include "browser/loopback_bridge.h"
#include "browser/stop_signal.h"
#include "browser/token.h"
#include "browser/user_output.h"
#include "core/context.h"
#include "core/limits.h"
#include "core/log.h"
#include "core/quote.h"

namespace kolvia::browser {
namespace {

namespace fs = std::filesystem;

// Texts are UTF-8 inside the program; a path takes the file system's own form only at its calls.
fs::path pathOf(std::string_view utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string textOf(const fs::path& path) {
    const std::u8string utf8 = path.u8string();
    return std::string(utf8.begin(), utf8.end());
}

// The port of the last run, tried first: the page keeps its theme in the browser's storage, which belongs to
// one origin, port included, so a new port each run would forget it.
fs::path savedPortFile(const fs::path& dataDir) {
    return dataDir / "browser-port";
}

int savedPort(const fs::path& dataDir) {
    std::ifstream in(savedPortFile(dataDir));
    int port = 0;
    if (!(in >> port) || port < 1024 || port > 65535) return 0;
    return port;
}

void savePort(const fs::path& dataDir, int port) {
    std::error_code ignored;
    fs::create_directories(dataDir, ignored);
    std::ofstream(savedPortFile(dataDir)) << port << "\n";
}

Result<int> listenOn(LoopbackBridge& bridge, const CommandLine& options, const fs::path& dataDir) {
    if (options.port) return bridge.listen(*options.port);
    if (const int port = savedPort(dataDir); port != 0) {
        if (auto bound = bridge.listen(port)) return bound;
    }
    return bridge.listen(0);
}

// The events that decide the end, from any thread, and the wait for the verdict.
class EndWatch {
public:
    explicit EndWatch(Ending::Mode mode) : ending_(mode, Ending::Clock::now()) {}

    template <typename F>
    void update(F&& change) {
        {
            std::lock_guard lock(mu_);
            change(ending_, Ending::Clock::now());
        }
        changed_.notify_all();
    }

    Ending::Verdict wait() {
        std::unique_lock lock(mu_);
        for (;;) {
            if (auto verdict = ending_.verdict(Ending::Clock::now())) return *verdict;
            if (const auto next = ending_.nextChange()) {
                changed_.wait_until(lock, *next);
            } else {
                changed_.wait(lock);
            }
        }
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    Ending ending_;
};

// As the window's end does: at once, before anything that running calls use is torn down.
[[noreturn]] void endNow(const Ending::Verdict& verdict) {
    if (verdict.status != 0) logLine(verdict.reason);
    std::fflush(stdout);
    std::_Exit(verdict.status);
}

void openSystemBrowser(const std::string& url) {
    if (auto started = openWithSystem(url); !started)
        logf("opening {} in the browser: {}", quote(url), started.error().message());
}

// A Chromium-family browser in app mode, else the system's opener; start-up fails when neither can be started.
void showPage(const std::string& url, const fs::path& dataDir, EndWatch& watch) {
    std::string why;
    if (const auto browser = findAppBrowser()) {
        const auto args = appWindowArguments(url, textOf(dataDir / "browser"));
        auto started =
            startBrowser(*browser, args, [&watch] { watch.update([](Ending& e, auto now) { e.browserExited(now); }); });
        if (started) return;
        why = started.error().message();
    } else {
        why = browser.error().message();
    }
    if (auto opened = openWithSystem(url); !opened) {
        startFailed(fmt::format("{}, and the system's opener failed: {}", why, opened.error().message()));
    }
}

}  // namespace

int runLoopback(const CommandLine& options) {
    const bool serveOnly = options.mode == Mode::Serve;
    if (serveOnly) prepareServeConsole();
    EndWatch watch(serveOnly ? Ending::Mode::Serve : Ending::Mode::Window);
    watchStopRequests([&watch] { watch.update([](Ending& e, auto) { e.stopRequested(); }); });

    raiseOpenFileLimit();
    auto token = newToken();
    if (!token) startFailed(token.error().message());
    auto app = app::NewApp();
    LoopbackBridge bridge(*app, std::move(*token), openSystemBrowser);
    app->startup(withEventSink(Context::background(), bridge.events()));
    bridge.hub().onConnectedChanged([&watch](std::size_t connected) {
        watch.update([connected](Ending& e, auto now) { e.pagesChanged(connected, now); });
    });

    const fs::path dataDir = pathOf(bridge::webDirs().data);
    auto port = listenOn(bridge, options, dataDir);
    if (!port) startFailed(port.error().message());
    savePort(dataDir, *port);
    const std::string url = bridge.startURL();

    if (serveOnly) {
        printForUser(
            fmt::format("Kolvia Finder serves its window at\n  {}\nOpen it in a browser on this machine, or "
                        "through an SSH tunnel to port {}. Ctrl-C ends it.\n",
                        url, *port));
    } else {
        showPage(url, dataDir, watch);
    }
    endNow(watch.wait());
}

}  // namespace kolvia::browser
