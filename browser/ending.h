#pragma once
// When a program that shows its page in a browser ends. The window's end is the program's end: the browser it
// started exits, or the last page has been gone for the grace time (a reload reconnects well within it). A
// program that only serves ends on a stop request alone. Plain logic over given times, so tests need no clock.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace kolvia::browser {

class Ending {
public:
    using Clock = std::chrono::steady_clock;
    enum class Mode {
        Window,  // a browser window was opened for the page
        Serve,   // the page is only served; someone else opens it
    };
    struct Verdict {
        int status = 0;
        std::string reason;  // logged when status is not 0
    };

    Ending(Mode mode, Clock::time_point start, std::chrono::milliseconds grace = std::chrono::seconds(10),
           std::chrono::milliseconds firstPageLimit = std::chrono::seconds(60));

    void pagesChanged(std::size_t connected, Clock::time_point now);
    // The browser process the program started has ended.
    void browserExited(Clock::time_point now);
    void stopRequested();

    // The exit status once the program should end, nullopt while it goes on.
    std::optional<Verdict> verdict(Clock::time_point now) const;
    // When verdict may change without a new event; nullopt when only an event can change it.
    std::optional<Clock::time_point> nextChange() const;

private:
    Mode mode_;
    std::chrono::milliseconds grace_;
    std::chrono::milliseconds firstPageLimit_;
    Clock::time_point firstPageDeadline_;
    std::size_t connected_ = 0;
    bool everConnected_ = false;
    std::optional<Clock::time_point> lastLeft_;
    std::optional<Clock::time_point> browserExited_;
    bool stopped_ = false;
};

}  // namespace kolvia::browser
