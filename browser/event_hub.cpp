/*
 * Keeps one Session per page name in sessions_, each holding a message queue and a pointer to its
 * current Stream, all guarded by mu_. open creates a session or takes over its stream. answer
 * queues for one session, and broadcast queues for every session with a live stream. Stream::next
 * waits on wake_ and pops the queue. A stream leaves through detach, called from close or its
 * destructor. Detached sessions are dropped by open once keepDetached has passed, and the
 * connected count is reported through notify after mu_ is released.
 */
#include "browser/event_hub.h"

#include <vector>

namespace kolvia::browser {

struct EventHub::Session {
    std::string name;
    std::deque<std::string> queue;
    std::size_t queuedBytes = 0;
    Stream* stream = nullptr;  // the open stream, if any
    Clock::time_point detachedAt = Clock::now();
    bool overflowed = false;  // dropped for not reading: its stream ends and its answers are gone
};

EventHub::EventHub(HubLimits limits) : limits_(limits) {}

Result<std::shared_ptr<EventHub::Stream>> EventHub::open(const std::string& name) {
    std::shared_ptr<Stream> stream;
    std::size_t connected = 0;
    {
        std::lock_guard lock(mu_);
        if (shutDown_) return fail("the program is ending");
        // Stale sessions are pruned only here, before the new name is counted against maxSessions.
        forgetStaleSessions(Clock::now());
        auto it = sessions_.find(name);
        // A reconnect of a session whose stream is live replaces that stream rather than adding
        // one. With 8 streams open, a new name fails, but a known name succeeds.
        const bool takesOver = it != sessions_.end() && it->second->stream != nullptr;
        if (!takesOver && connected_ >= limits_.maxStreams) {
            return fail("{} pages are connected already", limits_.maxStreams);
        }
        if (it == sessions_.end()) {
            if (sessions_.size() >= limits_.maxSessions) return fail("too many pages have connected");
            it = sessions_.emplace(name, std::make_shared<Session>()).first;
            it->second->name = name;
        }
        const auto& session = it->second;
        if (takesOver) {
            // The old stream is uncounted here. Its later detach finds session.stream pointing
            // elsewhere, so it neither decrements nor notifies again.
            session->stream->closed_ = true;  // the older stream ends at its next wait
            --connected_;
        }
        stream = std::make_shared<Stream>(*this, session);
        // This pointer is cleared in detach, which the stream's destructor reaches through close,
        // so it never outlives the stream.
        session->stream = stream.get();
        ++connected_;
        connected = connected_;
    }
    // Wakes the replaced stream's next so that it returns nullopt at once.
    wake_.notify_all();
    notify(connected);
    return stream;
}

void EventHub::answer(const std::string& name, std::string message) {
    {
        std::lock_guard lock(mu_);
        const auto it = sessions_.find(name);
        // An answer for a forgotten or never-opened session is dropped.
        if (it == sessions_.end()) return;
        auto& session = *it->second;
        session.queuedBytes += message.size();
        session.queue.push_back(std::move(message));
        // With an 8 MiB limit, a queue 10 bytes under it plus a 100-byte answer overflows, and
        // everything queued is discarded, the new answer included.
        if (session.queuedBytes > limits_.maxQueuedBytes) {
            // A page that does not read its answers gets no more; its stream ends and it may connect anew.
            session.overflowed = true;
            session.queue.clear();
            session.queuedBytes = 0;
            if (session.stream != nullptr) session.stream->closed_ = true;
        }
    }
    wake_.notify_all();
}

void EventHub::broadcast(const std::string& message) {
    {
        std::lock_guard lock(mu_);
        for (auto& [name, session] : sessions_) {
            // Answers queue for detached sessions, but events reach only streams that are open
            // now.
            if (session->stream == nullptr || session->stream->closed_) continue;
            session->queuedBytes += message.size();
            session->queue.push_back(message);
            if (session->queuedBytes > limits_.maxQueuedBytes) {
                session->overflowed = true;
                session->queue.clear();
                session->queuedBytes = 0;
                session->stream->closed_ = true;
            }
        }
    }
    wake_.notify_all();
}

std::size_t EventHub::connected() const {
    std::lock_guard lock(mu_);
    return connected_;
}

void EventHub::onConnectedChanged(std::function<void(std::size_t)> callback) {
    std::lock_guard lock(notifyMu_);
    onConnected_ = std::move(callback);
}

void EventHub::shutdown() {
    {
        std::lock_guard lock(mu_);
        shutDown_ = true;
    }
    wake_.notify_all();
}

void EventHub::detach(Stream& stream) {
    std::size_t connected = 0;
    bool changed = false;
    {
        std::lock_guard lock(mu_);
        auto& session = *stream.session_;
        if (session.stream == &stream) {
            session.stream = nullptr;
            session.detachedAt = Clock::now();
            --connected_;
            changed = true;
            // The overflowed session is erased only when its current stream detaches, so the next
            // open of that name starts fresh. The stream's own shared_ptr keeps this session alive
            // past the erase.
            if (session.overflowed) sessions_.erase(session.name);
        }
        // Marked closed in every case, so a later next on this stream returns nullopt.
        stream.closed_ = true;
        connected = connected_;
    }
    if (changed) notify(connected);
}

void EventHub::forgetStaleSessions(Clock::time_point now) {
    std::erase_if(sessions_, [&](const auto& entry) {
        const Session& session = *entry.second;
        // Sessions with a stream are never pruned, however old.
        return session.stream == nullptr && now - session.detachedAt > limits_.keepDetached;
    });
}

void EventHub::notify(std::size_t connected) {
    std::lock_guard lock(notifyMu_);
    // The callback runs under notifyMu_, so calling onConnectedChanged from inside it would block
    // on the same mutex.
    if (onConnected_) onConnected_(connected);
}

EventHub::Stream::Stream(EventHub& hub, std::shared_ptr<Session> session) : hub_(hub), session_(std::move(session)) {}

EventHub::Stream::~Stream() {
    close();
}

void EventHub::Stream::close() {
    hub_.detach(*this);
}

std::optional<std::string> EventHub::Stream::next(std::chrono::milliseconds wait) {
    std::unique_lock lock(hub_.mu_);
    const auto ready = [&] { return closed_ || hub_.shutDown_ || !session_->queue.empty(); };
    hub_.wake_.wait_for(lock, wait, ready);
    // Closure is checked before the queue, so messages left after a takeover stay in the session
    // for the newer stream.
    if (closed_ || hub_.shutDown_) return std::nullopt;
    // The wait timed out with nothing queued, which is distinct from the end of the stream.
    if (session_->queue.empty()) return std::string();
    std::string message = std::move(session_->queue.front());
    session_->queue.pop_front();
    // Keeps queuedBytes equal to the sum of the queued message sizes.
    session_->queuedBytes -= message.size();
    return message;
}

}  // namespace kolvia::browser
