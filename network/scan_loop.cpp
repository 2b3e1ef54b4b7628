#include "network/scan_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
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

#include "network/banner.h"

namespace kolvia::network {
namespace {

constexpr std::uint32_t wakeKey = 0xFFFFFFFF;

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
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EADDRNOTAVAIL ||
           err == EAGAIN;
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

std::size_t inFlightLimit(const ScanOptions& options) {
    std::size_t limit = std::max<std::size_t>(options.maxInFlight, 1);
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        // Room for the HTTP client's connections (one per worker thread, and its cache) and the process' own use.
        const std::size_t margin = 64 + 2 * options.workerThreads;
        const std::size_t used = openDescriptors() + margin;
        const std::size_t allowed = files.rlim_cur > used ? files.rlim_cur - used : 1;
        limit = std::min(limit, allowed);
    }
    return limit;
}

ScanLoop::ScanLoop(const Context& ctx, const http::Client& client, const std::vector<std::string>& ips,
                   const Progress& progress, const ScanOptions& options, std::size_t inFlightLimit)
    : ctx_(ctx),
      client_(client),
      ips_(ips),
      progress_(progress),
      options_(options),
      limit_(std::max<std::size_t>(inFlightLimit, 1)),
      total_(static_cast<double>(ips.size())),
      slots_(std::min(limit_, ips.size())),
      pool_(options.workerThreads) {
    stats_.inFlightLimit = limit_;
    freeSlots_.reserve(slots_.size());
    for (std::size_t i = slots_.size(); i > 0; --i) freeSlots_.push_back(static_cast<std::uint32_t>(i - 1));
}

Status ScanLoop::run() {
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) return fail("scan: epoll: {}", std::strerror(errno));
    wake_ = std::make_shared<UniqueFd>(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!*wake_) return fail("scan: eventfd: {}", std::strerror(errno));
    epoll_event wakeEvent{};
    wakeEvent.events = EPOLLIN;
    wakeEvent.data.u64 = wakeKey;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_->get(), &wakeEvent) != 0) {
        return fail("scan: epoll_ctl: {}", std::strerror(errno));
    }
    const DoneSubscription subscription = ctx_.onDone([wake = wake_] { signal(*wake); });

    std::array<epoll_event, 256> events{};
    for (;;) {
        absorbPoolCompletions();
        if (!ctx_.done()) {
            launchMore();
        } else if (!connectsAborted_) {
            abortConnects();
        }
        const bool launching = next_ < ips_.size() && !ctx_.done();
        if (!launching && inFlight() == 0) break;

        const int timeout = timers_.empty() ? -1 : pollTimeout(timers_.front().deadline);
        const int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), timeout);
        if (n < 0 && errno != EINTR) return fail("scan: epoll_wait: {}", std::strerror(errno));
        for (int i = 0; i < n; ++i) {
            const auto slot = static_cast<std::uint32_t>(events[i].data.u64);
            const auto generation = static_cast<std::uint32_t>(events[i].data.u64 >> 32);
            if (slot == wakeKey) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto r = ::read(wake_->get(), &count, sizeof count);
                continue;
            }
            // An event that was queued before its probe ended belongs to nobody now.
            if (slots_[slot].phase == Phase::Free || slots_[slot].generation != generation) continue;
            onSocketEvent(slot);
        }
        expireTimers();
    }
    stats_.threadsStarted = pool_.threadsStarted();
    return {};
}

void ScanLoop::launchMore() {
    while (inFlight() < limit_ && next_ < ips_.size()) {
        // A cancellation, also one made by a progress callback, stops launching before the next address.
        if (ctx_.done()) return;
        const int err = launch(next_);
        if (err != 0) {
            // Out of descriptors or ports: wait for running probes to free some. With none running, waiting would
            // not help, and the address counts as probed.
            if (inFlight() > 0) return;
            record(std::nullopt);
        }
        ++next_;
        ++stats_.launched;
    }
}

int ScanLoop::launch(std::uint32_t address) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (!toSockaddr(ips_[address], options_.sshPort, storage, length)) {
        record(std::nullopt);
        return 0;
    }
    UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        if (isResourceShortage(errno)) return errno;
        record(std::nullopt);
        return 0;
    }
    bool connected = true;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        if (errno != EINPROGRESS) {
            if (isResourceShortage(errno)) return errno;
            record(std::nullopt);  // refused at once: nothing listens there
            return 0;
        }
        connected = false;
    }

    const std::uint32_t slot = takeSlot();
    slots_[slot].fd = std::move(fd);
    slots_[slot].address = address;
    ++inLoop_;
    stats_.peakInFlight = std::max(stats_.peakInFlight, inFlight());
    if (connected) {
        arm(slot, Phase::Reading, EPOLLIN);
    } else {
        arm(slot, Phase::Connecting, EPOLLOUT);
    }
    return 0;
}

void ScanLoop::arm(std::uint32_t slot, Phase phase, std::uint32_t events) {
    Slot& s = slots_[slot];
    const bool added = s.phase != Phase::Free;
    s.phase = phase;
    s.deadline = Clock::now() + options_.timeLimit;
    timers_.push_back(Timer{s.deadline, slot, s.generation});
    epoll_event event{};
    event.events = events;
    event.data.u64 = eventKey(slot, s.generation);
    if (::epoll_ctl(epoll_.get(), added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s.fd.get(), &event) != 0) finish(slot);
}

void ScanLoop::onSocketEvent(std::uint32_t slot) {
    switch (slots_[slot].phase) {
        case Phase::Connecting: onConnected(slot); break;
        case Phase::Reading: onReadable(slot); break;
        case Phase::Free: break;
    }
}

void ScanLoop::onConnected(std::uint32_t slot) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(slots_[slot].fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        finish(slot);
        return;
    }
    // The first read gets a full time limit of its own, counted from the connect.
    arm(slot, Phase::Reading, EPOLLIN);
}

void ScanLoop::onReadable(std::uint32_t slot) {
    const Endpoint none;
    auto bytes = peekAvailable(slots_[slot].fd.get(), none);
    if (!bytes) {
        finish(slot);  // end of stream or reset
        return;
    }
    if (!*bytes) return;  // woken without data after all; the deadline still stands
    handOff(slot, isHalvoGreeting(**bytes));
}

void ScanLoop::expireTimers() {
    const auto now = Clock::now();
    while (!timers_.empty() && timers_.front().deadline <= now) {
        const Timer timer = timers_.front();
        timers_.pop_front();
        const Slot& s = slots_[timer.slot];
        // A slot that moved on to its next phase, or to another address, has a later deadline of its own.
        if (s.phase == Phase::Free || s.generation != timer.generation || s.deadline > now) continue;
        finish(timer.slot);
    }
}

void ScanLoop::abortConnects() {
    connectsAborted_ = true;
    for (std::uint32_t slot = 0; slot < slots_.size(); ++slot) {
        if (slots_[slot].phase == Phase::Connecting) finish(slot);
    }
}

void ScanLoop::finish(std::uint32_t slot) {
    slots_[slot].fd.reset();  // closing also takes it out of the epoll set
    freeSlot(slot);
    --inLoop_;
    record(std::nullopt);
}

void ScanLoop::handOff(std::uint32_t slot, bool halvo) {
    Slot& s = slots_[slot];
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, s.fd.get(), nullptr);
    UniqueFd fd = std::move(s.fd);
    const std::uint32_t address = s.address;
    freeSlot(slot);
    --inLoop_;
    ++inPool_;

    if (halvo) {
        fd.reset();
        pool_.post([this, address] {
            record(describeDevice(ctx_, client_, ips_[address], typeHalvo, options_.httpPort));
            completeInPool();
        });
        return;
    }
    pool_.post([this, address, fd = std::move(fd)]() mutable {
        const std::string& ip = ips_[address];
        // The SSH exchange gets a full time limit of its own, counted from here.
        const bool lumox = showsLumoxBanner(fd.get(), ip, Clock::now() + options_.timeLimit);
        fd.reset();
        std::optional<Device> device;
        if (lumox) device = describeDevice(ctx_, client_, ip, typeLumox, options_.httpPort);
        record(std::move(device));
        completeInPool();
    });
}

std::uint32_t ScanLoop::takeSlot() {
    const std::uint32_t slot = freeSlots_.back();
    freeSlots_.pop_back();
    return slot;
}

void ScanLoop::freeSlot(std::uint32_t slot) {
    Slot& s = slots_[slot];
    s.phase = Phase::Free;
    ++s.generation;
    freeSlots_.push_back(slot);
}

void ScanLoop::record(std::optional<Device> device) {
    double fraction = 0;
    {
        std::lock_guard lock(mu_);
        if (device) found_.push_back(std::move(*device));
        ++done_;
        fraction = static_cast<double>(done_) / total_;
    }
    if (progress_) progress_(fraction);
}

void ScanLoop::completeInPool() {
    {
        std::lock_guard lock(mu_);
        ++poolFinished_;
    }
    signal(*wake_);
}

void ScanLoop::absorbPoolCompletions() {
    std::lock_guard lock(mu_);
    inPool_ -= poolFinished_;
    poolFinished_ = 0;
}

std::vector<Device> ScanLoop::takeDevices() {
    std::lock_guard lock(mu_);
    return std::move(found_);
}

ScanStats ScanLoop::stats() const { return stats_; }

}  // namespace kolvia::network
