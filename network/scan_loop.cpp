#include "network/scan_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "network/answer.h"

namespace kolvia::network {
namespace {

constexpr std::uint32_t wakeKey = 0xFFFFFFFF;
// What http::AsyncClient keeps open besides its running requests: idle connections and its own.
constexpr std::size_t httpClientDescriptors = 256 + 4;

// How long after its resolve time the kernel may take to give up on an address and fail the connect. Its timers
// run late by tens of milliseconds; the connect learns of it at once ("no route to host").
constexpr Clock::duration neighbourFailureGrace = std::chrono::seconds(1);

std::uint64_t eventKey(std::uint32_t slot, std::uint32_t generation) {
    return (std::uint64_t{generation} << 32) | slot;
}

bool toSockaddr(const std::string& ip, std::uint16_t port, sockaddr_storage& storage, socklen_t& length) {
    storage = {};
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&storage); inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof(sockaddr_in);
        return true;
    }
    if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage); inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// Failures that say "not now" rather than "not there": out of descriptors, buffers or local ports.
bool isResourceShortage(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EADDRNOTAVAIL || err == EAGAIN;
}

std::size_t openDescriptors() {
    std::error_code ec;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        ++count;
    }
    return count;
}

void signal(const UniqueFd& fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd.get(), &one, sizeof one);
}

}  // namespace

ScanLimits scanLimits(const ScanOptions& options) {
    ScanLimits limits{std::max<std::size_t>(options.maxInFlight, 1), std::max<std::size_t>(options.maxSshLogins, 1)};
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        // Room for the process' own use and the HTTP client's idle connections and own descriptors; a running
        // query's socket takes the place of the probe's, which is closed by then.
        const std::size_t margin = 64 + httpClientDescriptors;
        const std::size_t used = openDescriptors() + margin;
        const std::size_t allowed = files.rlim_cur > used ? files.rlim_cur - used : 2;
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
    signal(*wake);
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
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) return fail("scan: epoll: {}", std::strerror(errno));
    wake_ = std::make_shared<UniqueFd>(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!*wake_) return fail("scan: eventfd: {}", std::strerror(errno));
    mailbox_ = std::make_shared<Mailbox>();
    mailbox_->wake = wake_;
    epoll_event wakeEvent{};
    wakeEvent.events = EPOLLIN;
    wakeEvent.data.u64 = wakeKey;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_->get(), &wakeEvent) != 0) {
        return fail("scan: epoll_ctl: {}", std::strerror(errno));
    }
    const DoneSubscription subscription = ctx_.onDone([wake = wake_] { signal(*wake); });

    std::array<epoll_event, 256> events{};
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

        const int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), waitTimeout());
        if (n < 0 && errno != EINTR) return fail("scan: epoll_wait: {}", std::strerror(errno));
        for (int i = 0; i < n; ++i) {
            const SlotRef ref{static_cast<std::uint32_t>(events[i].data.u64),
                              static_cast<std::uint32_t>(events[i].data.u64 >> 32)};
            if (ref.slot == wakeKey) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto r = ::read(wake_->get(), &count, sizeof count);
                continue;
            }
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
        const int err = launch(next_);
        if (err != 0) {
            // Out of descriptors or ports: wait for running probes to free some. With none running, waiting would
            // not help, and the address counts as probed.
            if (inFlight_ > 0) return;
            record(std::nullopt);
        }
        ++next_;
        ++stats_.launched;
    }
}

int ScanLoop::launch(std::uint32_t address) {
    const bool onLink = pacing_ != nullptr && pacing_->onLink[address];
    const auto launched = Clock::now();
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (!toSockaddr(ips_[address], options_.sshPort, storage, length)) {
        if (onLink) pacing_->budget.giveBack();
        record(std::nullopt);
        return 0;
    }
    UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        if (onLink) pacing_->budget.giveBack();
        if (isResourceShortage(errno)) return errno;
        record(std::nullopt);
        return 0;
    }
    bool connected = true;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        if (errno != EINPROGRESS) {
            // The connect may have left an unresolved entry behind.
            if (onLink) pacing_->budget.releaseUnanswered(launched, Clock::now());
            if (isResourceShortage(errno)) return errno;
            record(std::nullopt);  // refused at once: nothing listens there
            return 0;
        }
        connected = false;
    }

    const std::uint32_t slot = takeSlot(connected ? Phase::Reading : Phase::Connecting);
    Slot& s = slots_[slot];
    s.fd = std::move(fd);
    s.address = address;
    s.holdsNeighbour = onLink;
    s.launched = launched;
    if (connected) releaseNeighbour(slot, NeighbourOutcome::Answered);
    if (s.holdsNeighbour) {
        setOnLinkConnectDeadline(slot);
    } else {
        setDeadline(slot, Clock::now() + options_.timeLimit);
    }
    if (!watch(slot, connected ? EPOLLIN : EPOLLOUT)) finish(slot);
    return 0;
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
    int err = 0;
    socklen_t len = sizeof err;
    const bool failed = ::getsockopt(slots_[slot].fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0;
    if (!failed || err == ECONNREFUSED) {
        releaseNeighbour(slot, NeighbourOutcome::Answered);
    } else {
        releaseNeighbour(slot, err == EHOSTUNREACH ? NeighbourOutcome::Failed : NeighbourOutcome::Unknown);
    }
    if (failed) {
        finish(slot);
        return;
    }
    // The first read gets a full time limit of its own, counted from the connect.
    setPhase(slot, Phase::Reading);
    setDeadline(slot, Clock::now() + options_.timeLimit);
    if (!watch(slot, EPOLLIN)) finish(slot);
}

void ScanLoop::onReadable(std::uint32_t slot) {
    const Endpoint none;
    auto bytes = peekAvailable(slots_[slot].fd.get(), none);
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
    // Out of the epoll set while it waits: the peeked bytes would otherwise report it readable again and again.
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
    s.ssh = SshLogin::start(s.fd.get(), ips_[s.address]);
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
    if (!watch(slot, EPOLLIN | (s.ssh->wantsWrite() ? EPOLLOUT : 0u))) concludeSsh(slot);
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
    s.fd.reset();  // closing also takes it out of the epoll set
    s.watched = 0;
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

int ScanLoop::waitTimeout() const {
    std::optional<Clock::time_point> wake;
    const auto earliest = [&](Clock::time_point t) { wake = std::min(wake.value_or(t), t); };
    if (!timers_.empty()) earliest(timers_.front().deadline);
    if (!onLinkTimers_.empty()) earliest(onLinkTimers_.front().deadline);
    if (contextEnded_ && !sshQueue_.empty()) earliest(loginsStartBy_);
    if (waitingForNeighbour_) {
        if (const auto chance = pacing_->budget.nextChance(Clock::now())) earliest(*chance);
    }
    return wake ? pollTimeout(*wake) : -1;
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
    const std::uint32_t watched = slots_[slot].watched;
    if (watched == 0) return false;
    const int events = ((watched & EPOLLIN) != 0 ? POLLIN : 0) | ((watched & EPOLLOUT) != 0 ? POLLOUT : 0);
    return readyNow(slots_[slot].fd.get(), static_cast<short>(events));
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

bool ScanLoop::watch(std::uint32_t slot, std::uint32_t events) {
    Slot& s = slots_[slot];
    if (s.watched == events) return true;
    epoll_event event{};
    event.events = events;
    event.data.u64 = eventKey(slot, s.generation);
    if (::epoll_ctl(epoll_.get(), s.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, s.fd.get(), &event) != 0) {
        return false;
    }
    s.watched = events;
    return true;
}

void ScanLoop::unwatch(std::uint32_t slot) {
    Slot& s = slots_[slot];
    if (s.watched == 0) return;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, s.fd.get(), nullptr);
    s.watched = 0;
}

void ScanLoop::finish(std::uint32_t slot, std::optional<Device> device) {
    // Still connecting when its time ran out: the kernel has given up on the address by now, even when the word
    // of it was lost. When the scan is cancelled, what is left of it no longer matters.
    releaseNeighbour(slot, NeighbourOutcome::Failed);
    Slot& s = slots_[slot];
    s.ssh.reset();
    s.queries.reset();
    s.fd.reset();  // closing also takes it out of the epoll set
    s.watched = 0;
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
