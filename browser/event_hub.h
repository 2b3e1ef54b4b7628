#pragma once
// Where answers and events wait for the pages' streams. Each page instance names a session; its stream carries
// the answers to its own calls and every event. Answers are kept while a stream reconnects, so no promise is
// lost to a dropped connection; events go only to the streams open when they are emitted.
//
// Every call answers over the stream rather than in its own HTTP response: a browser opens at most six
// connections to one address, and a scan, a few updates and the stream would otherwise fill them, leaving the
// scan's cancellation waiting behind them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"

namespace kolvia::browser {

struct HubLimits {
    std::size_t maxStreams = 8;                      // open streams at once
    std::size_t maxSessions = 64;                    // sessions remembered, with or without a stream
    std::size_t maxQueuedBytes = 8 << 20;            // per session: what waits for a stream that does not read
    std::chrono::milliseconds keepDetached{30'000};  // how long a session without a stream keeps its answers
};

class EventHub {
public:
    using Clock = std::chrono::steady_clock;
    class Stream;

    explicit EventHub(HubLimits limits = {});

    // Opens the stream of session, taking over from any stream it had. Fails when too many streams are open.
    Result<std::shared_ptr<Stream>> open(const std::string& session);

    // Queues an answer for session's stream; dropped when the session is unknown (its page is gone).
    void answer(const std::string& session, std::string message);

    // Queues message on every open stream.
    void broadcast(const std::string& message);

    // Streams open now.
    std::size_t connected() const;

    // Called (outside the hub's lock) whenever the number of open streams changes.
    void onConnectedChanged(std::function<void(std::size_t connected)> callback);

    // Ends every stream: next() gives nullopt at once.
    void shutdown();

private:
    struct Session;
    friend class Stream;
    void detach(Stream& stream);
    void forgetStaleSessions(Clock::time_point now);  // under mu_
    void notify(std::size_t connected);

    HubLimits limits_;
    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::map<std::string, std::shared_ptr<Session>> sessions_;
    std::size_t connected_ = 0;
    bool shutDown_ = false;
    std::function<void(std::size_t)> onConnected_;
    std::mutex notifyMu_;  // keeps notifications in order
};

// One open stream. Closing it (or destroying it) detaches the session, which keeps its queued answers a while.
class EventHub::Stream {
public:
    Stream(EventHub& hub, std::shared_ptr<Session> session);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // The next message, waiting at most wait; an empty string when none came in time, nullopt when the stream
    // is over (taken over by a newer stream of its session, or the hub shut down).
    std::optional<std::string> next(std::chrono::milliseconds wait);

    void close();

private:
    friend class EventHub;
    EventHub& hub_;
    std::shared_ptr<Session> session_;
    bool closed_ = false;  // under hub_.mu_
};

}  // namespace kolvia::browser
