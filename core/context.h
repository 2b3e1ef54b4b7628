#pragma once
// Cancellation contexts: the first argument of every operation that waits on the network. A context ends when
// it is cancelled, when its deadline passes, or when its parent ends; a blocking wait registers with onDone()
// (or uses waitUntil) so that it ends at once instead of at its next timeout.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.h"
#include "core/events.h"

namespace kolvia {

using Clock = std::chrono::steady_clock;

class Context;
namespace detail {
struct ContextState;
}

// Removes an onDone callback when destroyed. Move-only.
class [[nodiscard]] DoneSubscription {
public:
    DoneSubscription() = default;
    DoneSubscription(DoneSubscription&& other) noexcept;
    DoneSubscription& operator=(DoneSubscription&& other) noexcept;
    DoneSubscription(const DoneSubscription&) = delete;
    DoneSubscription& operator=(const DoneSubscription&) = delete;
    ~DoneSubscription();

private:
    friend class Context;
    DoneSubscription(std::weak_ptr<detail::ContextState> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    void reset();
    std::weak_ptr<detail::ContextState> owner_;
    std::uint64_t id_ = 0;
};

// Ends the context it belongs to (and all its children). Calling it again, or after the context ended, does nothing.
class CancelFunc {
public:
    CancelFunc() = default;
    void operator()() const;
    explicit operator bool() const { return state_ != nullptr; }

private:
    friend std::pair<Context, CancelFunc> withCancel(const Context& parent);
    friend std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point deadline);
    explicit CancelFunc(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::ContextState> state_;
};

class Context {
public:
    // The root: never cancelled, no deadline.
    static Context background();

    bool done() const;
    // Why the context ended: Cancelled or DeadlineExceeded; nullopt while it runs.
    std::optional<Error> err() const;
    // Ok while the context runs, else its error.
    Status check() const;
    std::optional<Clock::time_point> deadline() const;

    // Calls fn once when the context ends, on the thread that ends it; at once, on this thread, if it already has.
    // fn must not block. The callback is dropped when the returned subscription is destroyed; if it is running
    // on another thread just then, the destruction waits until it has returned.
    DoneSubscription onDone(std::function<void()> fn) const;

    // Sleeps until the context ends or `until` comes; true when the context ended.
    bool waitUntil(Clock::time_point until) const;
    template <typename Rep, typename Period>
    bool waitFor(std::chrono::duration<Rep, Period> d) const {
        return waitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
    }

    // Where events of the operations running under this context go; inherited by children. May be null.
    const std::shared_ptr<EventSink>& eventSink() const;

    friend std::pair<Context, CancelFunc> withCancel(const Context& parent);
    friend std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point deadline);
    friend Context withEventSink(const Context& parent, std::shared_ptr<EventSink> sink);

private:
    explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::ContextState> state_;
};

std::pair<Context, CancelFunc> withCancel(const Context& parent);
std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point deadline);

template <typename Rep, typename Period>
std::pair<Context, CancelFunc> withTimeout(const Context& parent, std::chrono::duration<Rep, Period> timeout) {
    return withDeadline(parent, Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
}

// A child that is never cancelled by itself and carries sink for event emission.
Context withEventSink(const Context& parent, std::shared_ptr<EventSink> sink);

// Runs the cancel function when it goes out of scope: `auto [ctx, cancel] = withCancel(p); CancelOnExit guard(cancel);`
class CancelOnExit {
public:
    explicit CancelOnExit(CancelFunc cancel) : cancel_(std::move(cancel)) {}
    CancelOnExit(const CancelOnExit&) = delete;
    CancelOnExit& operator=(const CancelOnExit&) = delete;
    ~CancelOnExit() { cancel_(); }

private:
    CancelFunc cancel_;
};

}  // namespace kolvia
