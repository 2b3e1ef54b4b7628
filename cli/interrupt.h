#pragma once
// Ctrl-C as a request to stop an operation rather than as the end of the process.

#include <atomic>
#include <functional>
#include <memory>

namespace kolvia::cli {

// While it lives, Ctrl-C runs onInterrupt on a thread of its own (SIGINT on Linux, whose handler may do almost
// nothing itself; the console's control handler on Windows). After the first Ctrl-C a second one ends the process
// as usual, for an operation that does not stop soon enough; AfterFirst::CallAgain passes every Ctrl-C to
// onInterrupt instead. Only one may live at a time.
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
    // What the operating system needs: interrupt_linux.cpp, interrupt_windows.cpp.
    struct Platform;
    std::atomic<int> count_{0};
    std::unique_ptr<Platform> platform_;
};

}  // namespace kolvia::cli
