/*
 * Turns SIGINT into calls of onInterrupt on a watcher thread: the signal handler writes one byte
 * to a pipe, and the thread reads it, counts it and calls onInterrupt. The destructor restores the
 * previous action and writes a stop byte so the thread ends.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "cli/interrupt.h"

namespace kolvia::cli {
namespace {

// The handler only writes a byte to this pipe; the watcher thread reads it.
int interruptPipe[2] = {-1, -1};

// The handler writes interruptByte per Ctrl-C; the destructor writes stopByte to end the watcher's
// loop.
constexpr char interruptByte = 'i';
constexpr char stopByte = 's';

extern "C" void onSignal(int) {
    // write may be called in a signal handler; a failed write is ignored.
    [[maybe_unused]] auto n = ::write(interruptPipe[1], &interruptByte, 1);
}

}  // namespace

struct InterruptHandler::Platform {
    struct sigaction previous {};
    bool installed = false;
    std::thread watcher;
};

InterruptHandler::InterruptHandler(std::function<void()> onInterrupt, AfterFirst afterFirst)
    : platform_(std::make_unique<Platform>()) {
    // Without the pipe neither the handler nor the watcher starts, and Ctrl-C keeps its usual
    // effect.
    if (::pipe2(interruptPipe, O_CLOEXEC) != 0) return;
    struct sigaction action {};
    action.sa_handler = onSignal;
    // SA_RESETHAND restores the default action after the first signal, so a second Ctrl-C ends the
    // process.
    action.sa_flags = afterFirst == AfterFirst::EndProcess ? SA_RESETHAND : 0;
    sigemptyset(&action.sa_mask);
    platform_->installed = ::sigaction(SIGINT, &action, &platform_->previous) == 0;
    platform_->watcher = std::thread([this, onInterrupt = std::move(onInterrupt)] {
        char byte = 0;
        // Any other byte, end of file or a read error ends the thread.
        while (::read(interruptPipe[0], &byte, 1) == 1 && byte == interruptByte) {
            ++count_;
            onInterrupt();
        }
    });
}

InterruptHandler::~InterruptHandler() {
    // The previous action is restored before the pipe is closed below.
    if (platform_->installed) ::sigaction(SIGINT, &platform_->previous, nullptr);
    if (platform_->watcher.joinable()) {
        [[maybe_unused]] auto n = ::write(interruptPipe[1], &stopByte, 1);
        platform_->watcher.join();
    }
    // The pipe is global; -1 marks it closed for the next handler.
    for (int& fd : interruptPipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

}  // namespace kolvia::cli
