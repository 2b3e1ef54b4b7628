#include <signal.h>

#include <thread>

#include "browser/stop_signal.h"

namespace kolvia::browser {

void watchStopRequests(std::function<void()> onStop) {
    // Blocked here, so every thread started later inherits the mask and only the waiting thread takes them.
    // A shell starts background commands with SIGINT ignored; ignored signals never reach sigwait, and Ctrl-C
    // (or kill -INT) must still end the program.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::thread([stops, onStop = std::move(onStop)] {
        for (;;) {
            int signal = 0;
            if (sigwait(&stops, &signal) == 0) onStop();
        }
    }).detach();
}

}  // namespace kolvia::browser
