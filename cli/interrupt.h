#pragma once
// Ctrl-C as a request to stop an operation rather than as the end of the process.

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace kolvia::cli {

// While it lives, SIGINT runs onInterrupt on a thread of its own (a signal handler may do almost nothing). After
// the first Ctrl-C a second one ends the process as usual, for an operation that does not stop soon enough;
// AfterFirst::CallAgain passes every Ctrl-C to onInterrupt instead. Only one may live at a time.
class InterruptHandler {
public:
    enum class AfterFirst { EndProcess, CallAgain };

    explicit InterruptHandler(std::function<void()> onInterrupt, AfterFirst afterFirst = AfterFirst::EndProcess);
    ~InterruptHandler();
    InterruptHandler(const InterruptHandler&) = delete;
    InterruptHandler& operator=(const InterruptHandler&) = delete;

    // How many times Ctrl-C was pressed so far.
    int count() const { return count_; }
    bool interrupted() const { return count_ > 0; }

private:
    struct sigaction previous_ {};
    bool installed_ = false;
    std::atomic<int> count_{0};
    std::thread watcher_;
};

}  // namespace kolvia::cli
