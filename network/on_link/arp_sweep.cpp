/*
 * Paces ARP requests to the targets in order and records which ones answer before their reply
 * windows close. Each pass of run checks cancellation and the deadline, sends what the rate makes
 * due, drains queued replies, closes expired windows, then waits on the socket until the next
 * send, the next close or 50 ms. Windows are pushed as requests go out, so they close in send
 * order and settle only looks at the front.
 */
#include "network/on_link/arp_sweep.h"

#include <algorithm>
#include <array>
#include <deque>

#include "network/on_link/arp.h"

namespace kolvia::network {
namespace {

using namespace std::chrono_literals;

// Cancellation is noticed within this, also while only replies are awaited.
constexpr Clock::duration longestWait = 50ms;
// Requests are sent in small bursts rather than one wake-up per request.
constexpr Clock::duration shortestWait = 1ms;
// Replies read before the loop goes on sending; the rest wait in the socket.
constexpr std::size_t repliesPerRound = 4096;

// A rate of zero or below becomes one per second, so scheduleOf never divides by zero.
double rateOf(const SweepOptions& options) {
    return std::clamp(options.requestsPerSecond, 1.0, 1e7);
}

// When request number count is due: at 20000 a second, request 10000 is due 0.5 s after start.
Clock::duration scheduleOf(std::size_t count, const SweepOptions& options) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(count / rateOf(options)));
}

class Sweep {
public:
    Sweep(ArpSocket& socket, const SweepSender& sender, std::span<const Ipv4> targets, const SweepOptions& options,
          const std::function<void(std::size_t)>& onSilent)
        : socket_(socket), sender_(sender), targets_(targets), options_(options), onSilent_(onSilent) {
        outcome_.states.assign(targets.size(), SweepState::Unknown);
        byAddress_.reserve(targets.size());
        // (address, index) pairs sorted by address so note can binary-search; for a repeated
        // address only the lowest index is ever marked.
        for (std::size_t i = 0; i < targets.size(); ++i) byAddress_.emplace_back(targets[i], i);
        std::sort(byAddress_.begin(), byAddress_.end());
    }

    SweepOutcome run(const Context& ctx) {
        start_ = Clock::now();
        const auto deadline = start_ + sweepTimeLimit(targets_.size(), options_);
        while (!finished()) {
            if (auto err = ctx.err()) return end(std::move(*err));
            const auto now = Clock::now();
            if (now >= deadline) return end(Error("the ARP sweep did not finish in time"));
            if (auto sent = sendDue(now); !sent) return end(std::move(sent).error());
            if (auto read = readReplies(); !read) return end(std::move(read).error());
            // settle runs after readReplies, so a reply already queued when its window closes
            // still counts as Answered.
            settle(now);
            if (auto waited = socket_.wait(nextWake(now)); !waited) return end(std::move(waited).error());
        }
        return std::move(outcome_);
    }

private:
    bool finished() const { return sent_ == targets_.size() && windows_.empty(); }

    SweepOutcome end(Error error) {
        outcome_.error = std::move(error);
        return std::move(outcome_);
    }

    // Sends the requests whose time has come; a full queue leaves the rest for the next round.
    Status sendDue(Clock::time_point now) {
        const double elapsed = std::chrono::duration<double>(now - start_).count();
        // The +1 sends the first request at once; 0.25 s in at 20000 a second, requests 0 to 5000
        // are due. Those held back by a full queue stay due for the next pass.
        const auto due = std::min(targets_.size(), static_cast<std::size_t>(elapsed * rateOf(options_)) + 1);
        while (sent_ < due) {
            const ArpPacket request = arpRequest(sender_.mac, sender_.ip, targets_[sent_]);
            if (!TRY(socket_.broadcast(request))) break;
            // The window starts when the request actually goes out, not at its scheduled time.
            windows_.push_back({sent_, now + options_.replyWindow});
            ++sent_;
        }
        return {};
    }

    Status readReplies() {
        std::array<std::uint8_t, 256> buffer{};
        for (std::size_t i = 0; i < repliesPerRound; ++i) {
            const std::size_t size = TRY(socket_.receive(buffer));
            if (size == 0) break;
            // Other packets are dropped but still count toward repliesPerRound.
            if (const auto answer = parseArpReply(std::span(buffer).first(size))) note(answer->ip);
        }
        return {};
    }

    void note(Ipv4 ip) {
        const auto it = std::lower_bound(byAddress_.begin(), byAddress_.end(), std::pair<Ipv4, std::size_t>{ip, 0});
        if (it == byAddress_.end() || it->first != ip) return;  // not one of ours
        SweepState& state = outcome_.states[it->second];
        if (state != SweepState::Unknown) return;  // counted already, or its window closed
        state = SweepState::Answered;
        ++outcome_.answered;
    }

    void settle(Clock::time_point now) {
        while (!windows_.empty() && windows_.front().closes <= now) {
            const std::size_t target = windows_.front().target;
            windows_.pop_front();
            // Answered during its window: dropped from the queue uncounted.
            if (outcome_.states[target] != SweepState::Unknown) continue;
            outcome_.states[target] = SweepState::Silent;
            ++outcome_.silent;
            if (onSilent_) onSilent_(target);
        }
    }

    Clock::time_point nextWake(Clock::time_point now) const {
        auto wake = now + longestWait;
        if (sent_ < targets_.size())
            wake = std::min(wake, std::max(start_ + scheduleOf(sent_, options_), now + shortestWait));
        if (!windows_.empty()) wake = std::min(wake, windows_.front().closes);
        return wake;
    }

    struct Window {
        std::size_t target;
        Clock::time_point closes;
    };

    ArpSocket& socket_;
    const SweepSender sender_;
    const std::span<const Ipv4> targets_;
    const SweepOptions options_;
    // A reference: the callback must outlive the Sweep, as it does inside sweepArp.
    const std::function<void(std::size_t)>& onSilent_;
    std::vector<std::pair<Ipv4, std::size_t>> byAddress_;
    SweepOutcome outcome_;
    Clock::time_point start_;
    std::size_t sent_ = 0;
    std::deque<Window> windows_;  // of the requests sent, in the order they close
};

}  // namespace

Clock::duration sweepTimeLimit(std::size_t targets, const SweepOptions& options) {
    // For example, 65536 targets at 20000 a second with a 1 s window: 2 × 3.28 s + 1 s + 5 s ≈
    // 12.55 s.
    return 2 * scheduleOf(targets, options) + options.replyWindow + 5s;
}

SweepOutcome sweepArp(const Context& ctx, ArpSocket& socket, const SweepSender& sender, std::span<const Ipv4> targets,
                      const SweepOptions& options, const std::function<void(std::size_t)>& onSilent) {
    return Sweep(socket, sender, targets, options, onSilent).run(ctx);
}

}  // namespace kolvia::network
