#pragma once
// Runs each call from the page on a thread of its own, so that a call that waits (a scan, an upload) never holds
// up another (the scan's cancellation). Plain C++: the shell hands the answers back to its main loop itself.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace kolvia::bridge {

class CallRunner {
public:
    // Serves one call; runs on the call's own thread, so it must be safe to run alongside itself.
    using Handler = std::function<Result<json::OrderedJson>(std::string_view method, const json::Json& params)>;
    // Receives the answer (encodeReply's text) on the call's thread; it must hand it on without blocking.
    using Done = std::function<void(std::string reply)>;

    explicit CallRunner(Handler handler);

    // Starts the call and returns at once. Threads are not joined: closing the window ends the process without
    // waiting for a running operation, and each thread keeps what it uses alive by itself.
    void start(std::string method, json::Json params, Done done);

    // Calls started whose answers are not yet handed on.
    std::size_t inFlight() const;

private:
    struct State {
        Handler handler;
        std::atomic<std::size_t> inFlight{0};
    };
    std::shared_ptr<State> state_;
};

}  // namespace kolvia::bridge
