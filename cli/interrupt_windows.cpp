#include <windows.h>

#include <mutex>

#include "cli/interrupt.h"

namespace kolvia::cli {
namespace {

// The system runs a console control handler on a new thread of its own for each event, so onInterrupt can run
// right there. The lock keeps a call from outliving the handler object that the destructor is taking away.
std::mutex activeMu;
std::function<bool()> active;  // guarded by activeMu; returns whether the event was taken

BOOL WINAPI onControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    std::lock_guard lock(activeMu);
    return active && active() ? TRUE : FALSE;
}

}  // namespace

struct InterruptHandler::Platform {
    bool installed = false;
};

InterruptHandler::InterruptHandler(std::function<void()> onInterrupt, AfterFirst afterFirst)
    : platform_(std::make_unique<Platform>()) {
    {
        std::lock_guard lock(activeMu);
        active = [this, afterFirst, onInterrupt = std::move(onInterrupt)] {
            // FALSE passes the event on to the default handler, which ends the process.
            if (afterFirst == AfterFirst::EndProcess && count_ > 0) return false;
            ++count_;
            onInterrupt();
            return true;
        };
    }
    platform_->installed = ::SetConsoleCtrlHandler(onControl, TRUE) != 0;
}

InterruptHandler::~InterruptHandler() {
    if (platform_->installed) ::SetConsoleCtrlHandler(onControl, FALSE);
    std::lock_guard lock(activeMu);
    active = nullptr;
}

}  // namespace kolvia::cli
