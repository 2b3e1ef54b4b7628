#include "core/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace kolvia {
namespace detail {

struct ContextState {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Error> err;
    std::optional<Clock::time_point> deadline;
    std::shared_ptr<EventSink> sink;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    std::uint64_t nextCallbackId = 1;
    // The callback that end() is running, so that dropping its subscription on another thread can wait for it.
    std::uint64_t runningCallback = 0;
    std::thread::id runningThread;
    std::condition_variable callbackDone;
    // A child keeps its parent alive and listens for its end.
    std::shared_ptr<ContextState> parent;
    DoneSubscription parentSubscription;
};

}  // namespace detail

namespace {

using detail::ContextState;

void end(const std::shared_ptr<ContextState>& state, const Error& why);

// One thread for all deadlines: it ends each context when its time comes, so that waits registered with
// onDone() wake up even when nobody polls done().
//
// The timer and its thread live as long as the process and are never destroyed or joined. A join at exit can wait
// for ever: on Windows, exit() holds the C runtime's lock while it runs the destructors of statics, and the timer
// thread, woken to stop, may need that very lock (the first use of a function-local static registers its
// destructor under it; the standard library's own stop-token waits do this).
class DeadlineTimer {
public:
    static DeadlineTimer& instance() {
        static DeadlineTimer& timer = *new DeadlineTimer;
        return timer;
    }

    DeadlineTimer(const DeadlineTimer&) = delete;
    DeadlineTimer& operator=(const DeadlineTimer&) = delete;

    void add(Clock::time_point when, const std::shared_ptr<ContextState>& state) {
        {
            std::lock_guard lock(mu_);
            entries_.emplace(when, state);
        }
        cv_.notify_one();
    }

    void remove(Clock::time_point when, const ContextState* state) {
        std::lock_guard lock(mu_);
        auto [first, last] = entries_.equal_range(when);
        for (auto it = first; it != last; ++it) {
            if (auto entry = it->second.lock(); !entry || entry.get() == state) {
                entries_.erase(it);
                return;
            }
        }
    }

private:
    DeadlineTimer() {
        std::thread([this] { run(); }).detach();
    }
    ~DeadlineTimer() = delete;

    [[noreturn]] void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            if (entries_.empty()) {
                cv_.wait(lock, [&] { return !entries_.empty(); });
                continue;
            }
            const auto when = entries_.begin()->first;
            if (Clock::now() < when) {
                cv_.wait_until(lock, when, [&] { return entries_.empty() || entries_.begin()->first < when; });
                continue;
            }
            auto state = entries_.begin()->second.lock();
            entries_.erase(entries_.begin());
            if (state) {
                lock.unlock();
                end(state, Error::deadlineExceeded());
                lock.lock();
            }
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<Clock::time_point, std::weak_ptr<ContextState>> entries_;
};

void end(const std::shared_ptr<ContextState>& state, const Error& why) {
    {
        std::lock_guard lock(state->mu);
        if (state->err) return;
        state->err = why;
    }
    state->cv.notify_all();
    if (state->deadline && why.code() != ErrorCode::DeadlineExceeded) {
        DeadlineTimer::instance().remove(*state->deadline, state.get());
    }
    // One callback at a time, taken out under the lock: a subscription dropped meanwhile either removes its
    // callback before it runs or waits until it has run, so the callback never outlives what it uses. No callback
    // is added any more, as onDone() runs them at once after the end.
    for (;;) {
        std::function<void()> callback;
        {
            std::lock_guard lock(state->mu);
            if (state->callbacks.empty()) break;
            auto first = state->callbacks.begin();
            state->runningCallback = first->first;
            state->runningThread = std::this_thread::get_id();
            callback = std::move(first->second);
            state->callbacks.erase(first);
        }
        callback();
        callback = nullptr;  // its captures go before the subscriber hears that it is over
        {
            std::lock_guard lock(state->mu);
            state->runningCallback = 0;
        }
        state->callbackDone.notify_all();
    }
}

// Ends the context when its deadline has passed, for callers that look before the timer thread does.
void expireIfDue(const std::shared_ptr<ContextState>& state) {
    if (state->deadline && Clock::now() >= *state->deadline) end(state, Error::deadlineExceeded());
}

// The child's fields are all set before it subscribes to its parent: from then on the parent may end it, and
// end() reads them, on any thread.
std::shared_ptr<ContextState> makeChild(const Context& parent, const std::shared_ptr<ContextState>& parentState,
                                        std::optional<Clock::time_point> deadline = std::nullopt,
                                        std::shared_ptr<EventSink> sink = nullptr) {
    auto child = std::make_shared<ContextState>();
    child->parent = parentState;
    child->deadline = parentState->deadline;
    // A parent's earlier deadline already ends the child through the parent.
    if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
    child->sink = sink ? std::move(sink) : parentState->sink;
    std::weak_ptr<ContextState> weakChild = child;
    child->parentSubscription = parent.onDone([weakChild, parentState] {
        auto alive = weakChild.lock();
        if (!alive) return;
        std::optional<Error> why;
        {
            std::lock_guard lock(parentState->mu);
            why = parentState->err;
        }
        end(alive, why.value_or(Error::cancelled()));
    });
    return child;
}

}  // namespace

DoneSubscription::DoneSubscription(DoneSubscription&& other) noexcept
    : owner_(std::move(other.owner_)), id_(std::exchange(other.id_, 0)) {}

DoneSubscription& DoneSubscription::operator=(DoneSubscription&& other) noexcept {
    if (this != &other) {
        reset();
        owner_ = std::move(other.owner_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

DoneSubscription::~DoneSubscription() {
    reset();
}

void DoneSubscription::reset() {
    if (auto state = owner_.lock(); state && id_ != 0) {
        std::unique_lock lock(state->mu);
        state->callbacks.erase(id_);
        // A callback that drops its own subscription must not wait for itself.
        if (state->runningCallback == id_ && state->runningThread != std::this_thread::get_id()) {
            state->callbackDone.wait(lock, [&] { return state->runningCallback != id_; });
        }
    }
    owner_.reset();
    id_ = 0;
}

void CancelFunc::operator()() const {
    if (state_) end(state_, Error::cancelled());
}

Context Context::background() {
    static const auto root = std::make_shared<ContextState>();
    return Context(root);
}

bool Context::done() const {
    return err().has_value();
}

std::optional<Error> Context::err() const {
    expireIfDue(state_);
    std::lock_guard lock(state_->mu);
    return state_->err;
}

Status Context::check() const {
    if (auto why = err()) return std::unexpected(*why);
    return {};
}

std::optional<Clock::time_point> Context::deadline() const {
    return state_->deadline;
}

const std::shared_ptr<EventSink>& Context::eventSink() const {
    return state_->sink;
}

DoneSubscription Context::onDone(std::function<void()> fn) const {
    expireIfDue(state_);
    {
        std::lock_guard lock(state_->mu);
        if (!state_->err) {
            const auto id = state_->nextCallbackId++;
            state_->callbacks.emplace(id, std::move(fn));
            return DoneSubscription(state_, id);
        }
    }
    fn();
    return {};
}

bool Context::waitUntil(Clock::time_point until) const {
    {
        std::unique_lock lock(state_->mu);
        const auto limit = state_->deadline ? std::min(until, *state_->deadline) : until;
        state_->cv.wait_until(lock, limit, [&] { return state_->err.has_value(); });
    }
    return done();
}

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
    auto child = makeChild(parent, parent.state_);
    return {Context(child), CancelFunc(child)};
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point deadline) {
    auto child = makeChild(parent, parent.state_, deadline);
    if (child->deadline == deadline && parent.deadline() != deadline) DeadlineTimer::instance().add(deadline, child);
    return {Context(child), CancelFunc(child)};
}

Context withEventSink(const Context& parent, std::shared_ptr<EventSink> sink) {
    return Context(makeChild(parent, parent.state_, std::nullopt, std::move(sink)));
}

}  // namespace kolvia
