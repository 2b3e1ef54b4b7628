/*
 * Tracks connected pages, the started browser's exit and stop requests, and turns them into an
 * exit verdict at a given time. Callers feed events through pagesChanged, browserExited and
 * stopRequested, then ask verdict. nextChange tells when to ask again if no event comes, so a loop
 * can sleep until then. The grace time covers both a reload after a page was seen and a browser
 * that handed the page to an instance already running.
 */
#include "browser/ending.h"

#include <fmt/format.h>

#include <algorithm>

namespace kolvia::browser {

Ending::Ending(Mode mode, Clock::time_point start, std::chrono::milliseconds grace,
               std::chrono::milliseconds firstPageLimit)
    : mode_(mode), grace_(grace), firstPageLimit_(firstPageLimit), firstPageDeadline_(start + firstPageLimit) {}

// Any page marks the window as seen and clears the last-left time. The time is recorded only on a
// drop from some pages to none, so repeated reports of zero do not push lastLeft_ later.
void Ending::pagesChanged(std::size_t connected, Clock::time_point now) {
    if (connected > 0) {
        everConnected_ = true;
        lastLeft_.reset();
    } else if (connected_ > 0) {
        lastLeft_ = now;
    }
    connected_ = connected;
}

void Ending::browserExited(Clock::time_point now) {
    // Only the first exit time is kept.
    if (!browserExited_) browserExited_ = now;
}

void Ending::stopRequested() {
    stopped_ = true;
}

std::optional<Ending::Verdict> Ending::verdict(Clock::time_point now) const {
    // A stop ends the program in either mode, with status 0.
    if (stopped_) return Verdict{};
    if (mode_ == Mode::Serve) return std::nullopt;
    if (connected_ > 0) return std::nullopt;
    if (everConnected_) {
        // The window closed with its browser: nothing is left to wait for.
        if (browserExited_) return Verdict{};
        // With a 10 s grace and the last page gone at t=3 s, the verdict at t=12.9 s is nullopt
        // and at t=13 s is status 0.
        if (lastLeft_ && now - *lastLeft_ >= grace_) return Verdict{};
        return std::nullopt;
    }
    // No page yet. A browser that exits at once may have handed the page to one of its instances already
    // running, whose window connects a moment later.
    if (browserExited_ && now - *browserExited_ >= grace_) {
        return Verdict{.status = 1, .reason = "the browser ended before it showed the page"};
    }
    if (now >= firstPageDeadline_) {
        return Verdict{
            .status = 1,
            .reason = fmt::format("no browser showed the page within {} s",
                                  std::chrono::duration_cast<std::chrono::seconds>(firstPageLimit_).count())};
    }
    return std::nullopt;
}

std::optional<Ending::Clock::time_point> Ending::nextChange() const {
    // The same cases in which verdict is decided by events alone.
    if (stopped_ || mode_ == Mode::Serve || connected_ > 0) return std::nullopt;
    std::optional<Clock::time_point> next;
    // Keeps the smallest time offered.
    const auto earliest = [&](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
    if (everConnected_) {
        if (lastLeft_) earliest(*lastLeft_ + grace_);
    } else {
        if (browserExited_) earliest(*browserExited_ + grace_);
        // Before any page, both bounds may apply and the earlier wins. A browser exit at 2 s with
        // a 10 s grace gives 12 s, ahead of the 60 s deadline.
        earliest(firstPageDeadline_);
    }
    return next;
}

}  // namespace kolvia::browser
