#include "network/scan_loop.h"

#include <algorithm>
#include <array>

#include "network/answer.h"

namespace kolvia::network {
namespace {

// What http::AsyncClient keeps open besides its running requests: idle connections and its own.
constexpr std::size_t httpClientDescriptors = 256 + 4;

// How long after its resolve time the kernel may take to give up on an address and fail the connect. Its timers
// run late by tens of milliseconds; the connect learns of it at once ("no route to host").
constexpr Clock::duration neighbourFailureGrace = std::chrono::seconds(1);

std::uint64_t eventKey(std::uint32_t slot, std::uint32_t generation) {
    return (std::uint64_t{generation} << 32) | slot;
}

}  // namespace

ScanLimits scanLimits(const ScanOptions& options) {
    ScanLimits limits{std::max<std::size_t>(options.maxInFlight, 1), std::max<std::size_t>(options.maxSshLogins, 1)};
    if (const auto room = socketRoom()) {
        // Room for the process' own use and the HTTP client's idle connections and own descriptors; a running
        // query's socket takes the place of the probe's, which is closed by then.
        const std::size_t margin = 64 + httpClientDescriptors;
        const std::size_t allowed = *room > margin ? *room - margin : 2;
        // A running SSH login holds a second descriptor (libssh's copy of the socket), so the logins take their
        // share of what is allowed, at most a quarter.
        limits.sshLogins = std::clamp<std::size_t>(allowed / 4, 1, limits.sshLogins);
        limits.inFlight = std::clamp<std::size_t>(allowed - limits.sshLogins, 1, limits.inFlight);
    }
    return limits;
}

void ScanLoop::Mailbox::post(SlotRef ref, Result<http::Response> outcome) {
    {
        std::lock_guard lock(mu);
        answers.push_back(Answer{ref, std::move(outcome)});
    }
    poller->wake();
}

std::vector<ScanLoop::Mailbox::Answer> ScanLoop::Mailbox::take() {
    std::vector<Answer> taken;
    std::lock_guard lock(mu);
    taken.swap(answers);
    return taken;
}

ScanLoop::ScanLoop(const Context& ctx, const std::vector<std::string>& ips, const Progress& progress,
                   const ScanOptions& options, const ScanLimits& limits, NeighbourPacing* pacing,
                   std::uint64_t alreadyDone)
    : ctx_(ctx),
      ips_(ips),
      progress_(progress),
      options_(options),
      limit_(std::max<std::size_t>(limits.inFlight, 1)),
      sshLimit_(std::max<std::size_t>(limits.sshLogins, 1)),
      total_(static_cast<double>(ips.size() + alreadyDone)),
      slots_(std::min(limit_, ips.size())),
      pacing_(pacing),
      done_(alreadyDone) {
    stats_.inFlightLimit = limit_;
    stats_.sshLoginsLimit = sshLimit_;
    freeSlots_.reserve(slots_.size());
    for (std::size_t i = slots_.size(); i > 0; --i) freeSlots_.push_back(static_cast<std::uint32_t>(i - 1));
}

Status ScanLoop::run() {
    auto poller = http::Poller::create();
    if (!poller) return fail(poller.error().wrap("scan"));
    poller_ = std::move(*poller);
    mailbox_ = std::make_shared<Mailbox>();
    mailbox_->poller = poller_;
    const DoneSubscription subscription = ctx_.onDone([poller = poller_] { poller->wake(); });

    for (;;) {
        takeAnswers();
        if (!ctx_.done()) {
            launchMore();
        } else if (!contextEnded_) {
            onContextDone();
        }
        startQueuedSsh();
        const bool launching = next_ < ips_.size() && !contextEnded_;
        if (!launching && inFlight_ == 0) break;

        const auto events = poller_->wait(waitTimeout());
        if (!events) return fail(events.error().wrap("scan"));
        for (const http::Poller::Event& event : *events) {
            const SlotRef ref{static_cast<std::uint32_t>(event.key), static_cast<std::uint32_t>(event.key >> 32)};
            // An event that was queued before its probe ended, or moved on, belongs to nobody now.
            if (current(ref)) onSocketEvent(ref.slot);
        }
        expireTimers();
    }
    stats_.threadsStarted = http_ ? 1 : 0;
    if (pacing_ != nullptr) stats_.peakNeighboursHeld = pacing_->budget.peakHeld();
    return {};
}

bool ScanLoop::roomToLaunch() const {
    return inFlight_ < limit_;
}

void ScanLoop::launchMore() {
    while (roomToLaunch() && next_ < ips_.size()) {
        // A cancellation, also one made by a progress callback, stops launching before the next address.
        if (ctx_.done()) return;
        if (!takeNeighbour(next_)) return;
        if (!launch(next_)) {
            // Out of descriptors or ports: wait for running probes to free some. With none running, waiting would
            // not help, and the address counts as probed.
            if (inFlight_ > 0) return;
            record(std::nullopt);
        }
        ++next_;
        ++stats_.launched;
    }
}

bool ScanLoop::launch(std::uint32_t address) {
    const bool onLink = pacing_ != nullptr && pacing_->onLink[address];
    const auto launched = Clock::now();
    const auto socketAddress = numericSocketAddress(ips_[address], options_.sshPort);
    if (!socketAddress) {
        if (onLink) pacing_->budget.giveBack();
        record(std::nullopt);
        return true;
    }
    auto started = beginConnect(*socketAddress);
    if (!started) {
        // The connect may have left an unresolved entry behind; a socket that was never made left none.
        if (onLink) pacing_->budget.releaseUnanswered(launched, Clock::now());
        if (started.error().kind == SocketFailure::Shortage) return false;
        record(std::nullopt);  // refused at once: nothing listens there
        return true;
    }

    const bool connected = started->connected;
    const std::uint32_t slot = takeSlot(connected ? Phase::Reading : Phase::Connecting);
    Slot& s = slots_[slot];
    s.socket = std::move(started->socket);
    s.address = address;
    s.holdsNeighbour = onLink;
    s.launched = launched;
    if (connected) releaseNeighbour(slot, NeighbourOutcome::Answered);
    if (s.holdsNeighbour) {
        setOnLinkConnectDeadline(slot);
    } else {
        setDeadline(slot, Clock::now() + options_.timeLimit);
    }
    if (!watch(slot, connected ? Interest::Readable : Interest::Writable)) finish(slot);
    return true;
}

bool ScanLoop::takeNeighbour(std::uint32_t address) {
    waitingForNeighbour_ = false;
    if (pacing_ == nullptr || !pacing_->onLink[address]) return true;
    if (pacing_->budget.tryTake(Clock::now())) return true;
    waitingForNeighbour_ = true;
    return false;
}

void ScanLoop::releaseNeighbour(std::uint32_t slot, NeighbourOutcome outcome) {
    Slot& s = slots_[slot];
    if (!s.holdsNeighbour) return;
    s.holdsNeighbour = false;
    const auto now = Clock::now();
    if (outcome == NeighbourOutcome::Failed) {
        pacing_->budget.releaseUnanswered(s.launched, now);
    } else {
        pacing_->budget.releaseAnswered(now);
    }
}

void ScanLoop::setOnLinkConnectDeadline(std::uint32_t slot) {
    // Ending the probe at its time limit would free its entry in our count while the kernel still holds it, and
    // the next connects would overflow the table.
    Slot& s = slots_[slot];
    const auto kernelGivesUp = s.launched + pacing_->budget.resolveTime() + neighbourFailureGrace;
    s.deadline = std::max(Clock::now() + options_.timeLimit, kernelGivesUp);
    onLinkTimers_.push_back(Timer{s.deadline, refOf(slot)});
}

void ScanLoop::onSocketEvent(std::uint32_t slot) {
    switch (slots_[slot].phase) {
        case Phase::Connecting:
            onConnected(slot);
            break;
        case Phase::Reading:
            onReadable(slot);
            break;
        case Phase::Ssh:
            advanceSsh(slot);
            break;
        case Phase::Free:
        case Phase::SshQueued:
        case Phase::Querying:
            break;
    }
}

void ScanLoop::onConnected(std::uint32_t slot) {
    const auto error = connectError(slots_[slot].socket.get());
    if (!error || error->kind == SocketFailure::Refused) {
        releaseNeighbour(slot, NeighbourOutcome::Answered);
    } else {
        releaseNeighbour(
            slot, error->kind == SocketFailure::Unreachable ? NeighbourOutcome::Failed : NeighbourOutcome::Unknown);
    }
    if (error) {
        finish(slot);
        return;
    }
    // The first read gets a full time limit of its own, counted from the connect.
    setPhase(slot, Phase::Reading);
    setDeadline(slot, Clock::now() + options_.timeLimit);
    if (!watch(slot, Interest::Readable)) finish(slot);
}

void ScanLoop::onReadable(std::uint32_t slot) {
    const Endpoint none;
    auto bytes = peekAvailable(slots_[slot].socket.get(), none);
    if (!bytes) {
        finish(slot);  // end of stream or reset
        return;
    }
    if (!*bytes) return;  // woken without data after all; the deadline still stands
    if (isHalvoGreeting(**bytes)) {
        startQueries(slot, typeHalvo);
    } else {
        queueSsh(slot);  // also after a cancel: the host was connected before it
    }
}

void ScanLoop::queueSsh(std::uint32_t slot) {
    if (contextEnded_ && Clock::now() >= loginsStartBy_) {
        finish(slot);
        return;
    }
    // No deadline while it waits for its turn: its time limit starts with its login. After a cancel, the wait is
    // bounded by loginsStartBy_ instead.
    setPhase(slot, Phase::SshQueued);
    slots_[slot].deadline = Clock::time_point::max();
    // Unwatched while it waits: the peeked bytes would otherwise report it readable again and again.
    unwatch(slot);
    sshQueue_.push_back(refOf(slot));
}

void ScanLoop::startQueuedSsh() {
    // After a cancel, a host still waiting when its turn can no longer come in time gets no login.
    if (contextEnded_ && Clock::now() >= loginsStartBy_) {
        dropQueuedSsh();
        return;
    }
    while (sshLogins_ < sshLimit_ && !sshQueue_.empty()) {
        const SlotRef ref = sshQueue_.front();
        sshQueue_.pop_front();
        if (current(ref) && slots_[ref.slot].phase == Phase::SshQueued) startSsh(ref.slot);
    }
}

void ScanLoop::dropQueuedSsh() {
    for (const SlotRef& ref : sshQueue_) {
        if (current(ref) && slots_[ref.slot].phase == Phase::SshQueued) finish(ref.slot);
    }
    sshQueue_.clear();
}

void ScanLoop::startSsh(std::uint32_t slot) {
    Slot& s = slots_[slot];
    s.ssh = SshLogin::start(s.socket.get(), ips_[s.address]);
    if (!s.ssh) {
        finish(slot);
        return;
    }
    setPhase(slot, Phase::Ssh);
    setDeadline(slot, Clock::now() + options_.timeLimit);
    advanceSsh(slot);
}

void ScanLoop::advanceSsh(std::uint32_t slot) {
    Slot& s = slots_[slot];
    if (s.ssh->advance() == SshLogin::Progress::Finished) {
        concludeSsh(slot);
        return;
    }
    if (!watch(slot, Interest::Readable | (s.ssh->wantsWrite() ? Interest::Writable : 0u))) concludeSsh(slot);
}

void ScanLoop::concludeSsh(std::uint32_t slot) {
    Slot& s = slots_[slot];
    const bool lumox = s.ssh->sawLumoxBanner();
    // The login goes first: it lent the socket to libssh.
    s.ssh.reset();
    if (lumox) {
        startQueries(slot, typeLumox);
    } else {
        finish(slot);
    }
}

void ScanLoop::startQueries(std::uint32_t slot, std::string_view type) {
    Slot& s = slots_[slot];
    closeSocket(slot);
    setPhase(slot, Phase::Querying);
    s.queries = std::make_unique<DeviceQueries>(ips_[s.address], type, options_.httpPort);
    if (!http_) http_.emplace(http::ClientOptions{.timeout = options_.timeLimit});
    askNext(slot);
}

void ScanLoop::askNext(std::uint32_t slot) {
    Slot& s = slots_[slot];
    auto request = s.queries->next();
    if (!request) {
        Device device = std::move(*s.queries).device();
        finish(slot, std::move(device));
        return;
    }
    // After a cancellation the client fails the request at once, with the cancellation error of a blocking call.
    http_->fetch(
        ctx_, std::move(*request),
        [mailbox = mailbox_, ref = refOf(slot)](Result<http::Response> outcome) {
            mailbox->post(ref, std::move(outcome));
        },
        maxAnswerBytes);
}

void ScanLoop::takeAnswers() {
    for (auto& answer : mailbox_->take()) {
        if (!current(answer.ref) || slots_[answer.ref.slot].phase != Phase::Querying) continue;
        slots_[answer.ref.slot].queries->take(std::move(answer.outcome));
        askNext(answer.ref.slot);
    }
}

void ScanLoop::setDeadline(std::uint32_t slot, Clock::time_point deadline) {
    slots_[slot].deadline = deadline;
    timers_.push_back(Timer{deadline, refOf(slot)});
}

std::optional<std::chrono::milliseconds> ScanLoop::waitTimeout() const {
    std::optional<Clock::time_point> wake;
    const auto earliest = [&](Clock::time_point t) { wake = std::min(wake.value_or(t), t); };
    if (!timers_.empty()) earliest(timers_.front().deadline);
    if (!onLinkTimers_.empty()) earliest(onLinkTimers_.front().deadline);
    if (contextEnded_ && !sshQueue_.empty()) earliest(loginsStartBy_);
    if (waitingForNeighbour_) {
        if (const auto chance = pacing_->budget.nextChance(Clock::now())) earliest(*chance);
    }
    if (!wake) return std::nullopt;
    return timeUntil(*wake);
}

void ScanLoop::expireTimers() {
    const auto now = Clock::now();
    expireTimers(timers_, now);
    expireTimers(onLinkTimers_, now);
}

void ScanLoop::expireTimers(std::deque<Timer>& timers, Clock::time_point now) {
    while (!timers.empty() && timers.front().deadline <= now) {
        const Timer timer = timers.front();
        timers.pop_front();
        // A slot that moved on to another address, or to a stage with a later deadline, is not due.
        if (current(timer.ref) && slots_[timer.ref.slot].deadline <= now) onExpired(timer.ref.slot);
    }
}

void ScanLoop::onExpired(std::uint32_t slot) {
    // What arrived while the loop was busy with other hosts arrived in time: the loop's own delay is charged to
    // no host. One more step for it, then its deadline holds.
    if (socketReady(slot)) {
        const SlotRef ref = refOf(slot);
        onSocketEvent(slot);
        if (!current(ref) || slots_[slot].deadline > Clock::now()) return;
    }
    switch (slots_[slot].phase) {
        case Phase::Connecting:
        case Phase::Reading:
        case Phase::SshQueued:
            finish(slot);
            break;
        // A banner seen before the deadline still counts.
        case Phase::Ssh:
            concludeSsh(slot);
            break;
        // The HTTP client keeps each query's time limit.
        case Phase::Free:
        case Phase::Querying:
            break;
    }
}

bool ScanLoop::socketReady(std::uint32_t slot) const {
    const unsigned watched = slots_[slot].watched;
    if (watched == 0) return false;
    return readyNow(slots_[slot].socket.get(), watched);
}

void ScanLoop::onContextDone() {
    contextEnded_ = true;
    // What a cancel does to each probe, and why the scan then ends within two time limits:
    // - an address not launched yet is never tried, and one still connecting is dropped at once;
    // - a connected host runs on: its first read until its deadline (at most one time limit away), then, if it
    //   is no Halvo, its SSH login, for which it may still have to wait for a free turn;
    // - a login starts only within one time limit of the cancel (a host still waiting then is dropped) and runs
    //   to its own deadline, one time limit after its start;
    // - a device found is listed all the same: its running query ends at once (the HTTP client watches the
    //   context) and its later ones fail without reaching it, each with its log line.
    loginsStartBy_ = Clock::now() + options_.timeLimit;
    for (std::uint32_t slot = 0; slot < slots_.size(); ++slot) {
        if (slots_[slot].phase == Phase::Connecting) finish(slot);
    }
}

bool ScanLoop::watch(std::uint32_t slot, unsigned interest) {
    Slot& s = slots_[slot];
    if (s.watched == interest) return true;
    if (!poller_->watch(s.socket.get(), interest, eventKey(slot, s.generation))) return false;
    s.watched = interest;
    return true;
}

void ScanLoop::unwatch(std::uint32_t slot) {
    Slot& s = slots_[slot];
    if (s.watched == 0) return;
    poller_->forget(s.socket.get());
    s.watched = 0;
}

void ScanLoop::closeSocket(std::uint32_t slot) {
    unwatch(slot);
    slots_[slot].socket.reset();
}

void ScanLoop::finish(std::uint32_t slot, std::optional<Device> device) {
    // Still connecting when its time ran out: the kernel has given up on the address by now, even when the word
    // of it was lost. When the scan is cancelled, what is left of it no longer matters.
    releaseNeighbour(slot, NeighbourOutcome::Failed);
    Slot& s = slots_[slot];
    s.ssh.reset();
    s.queries.reset();
    closeSocket(slot);
    setPhase(slot, Phase::Free);
    record(std::move(device));
}

void ScanLoop::record(std::optional<Device> device) {
    if (device) found_.push_back(std::move(*device));
    ++done_;
    if (progress_) progress_(static_cast<double>(done_) / total_);
}

std::uint32_t ScanLoop::takeSlot(Phase phase) {
    const std::uint32_t slot = freeSlots_.back();
    freeSlots_.pop_back();
    setPhase(slot, phase);
    return slot;
}

// Every count of probes per phase changes here, and only here.
void ScanLoop::setPhase(std::uint32_t slot, Phase phase) {
    Slot& s = slots_[slot];
    const Phase before = s.phase;
    if (before == phase) return;
    s.phase = phase;

    if (before == Phase::Free) {
        ++inFlight_;
        stats_.peakInFlight = std::max(stats_.peakInFlight, inFlight_);
    }
    if (before == Phase::Connecting) --connecting_;
    if (before == Phase::Ssh) --sshLogins_;

    if (phase == Phase::Connecting) ++connecting_;
    if (phase == Phase::Ssh) {
        ++sshLogins_;
        stats_.peakSshLogins = std::max(stats_.peakSshLogins, sshLogins_);
    }
    if (phase == Phase::Free) {
        --inFlight_;
        ++s.generation;
        freeSlots_.push_back(slot);
    }
}

bool ScanLoop::current(const SlotRef& ref) const {
    const Slot& s = slots_[ref.slot];
    return s.phase != Phase::Free && s.generation == ref.generation;
}

std::vector<Device> ScanLoop::takeDevices() {
    return std::move(found_);
}

ScanStats ScanLoop::stats() const {
    return stats_;
}

}  // namespace kolvia::network
