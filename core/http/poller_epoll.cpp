/*
 * Implements Poller on Linux with an epoll set plus an eventfd registered under a reserved key, so
 * that wake() from any thread makes a blocked epoll_wait return. watch() and forget() keep
 * watched_ in step with the descriptors the set holds, and that record decides between adding and
 * modifying. wait() converts the kernel's ready list into Events held in a buffer the poller owns,
 * and it drops the wake-up entry after draining it.
 */
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "core/http/poller.h"
#include "core/system_error.h"

namespace kolvia::http {
namespace {

// Events taken from the kernel per wait; more ready sockets simply come with the next wait.
constexpr int kMaxEvents = 512;
// The key of the poller's own wake-up descriptor; no caller's key is ever this.
constexpr std::uint64_t wakeKey = ~std::uint64_t{0};

class FileDescriptor {
public:
    // -1 means no descriptor, and the destructor closes only a real one. Copies are deleted, so no
    // descriptor is closed twice.
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

std::uint32_t epollEvents(unsigned interest) {
    std::uint32_t events = 0;
    if ((interest & Poller::Readable) != 0) events |= EPOLLIN;
    if ((interest & Poller::Writable) != 0) events |= EPOLLOUT;
    return events;
}

class EpollPoller final : public Poller {
public:
    EpollPoller(int epoll, int wakeFd) : epoll_(epoll), wake_(wakeFd) {}

    Status watch(NativeSocket socket, unsigned interest, std::uint64_t key) override {
        epoll_event event{};
        event.events = epollEvents(interest);
        event.data.u64 = key;
        // watched_ records which numbers were added, so a repeated watch() modifies the
        // registration instead of adding it again, which epoll would refuse.
        const bool known = watched_.contains(socket);
        if (::epoll_ctl(epoll_.get(), known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &event) != 0) {
            // A closed socket leaves the kernel's set by itself, and its number may come back for a new one.
            if (!(known && errno == ENOENT) || ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, socket, &event) != 0) {
                return fail(systemError("epoll_ctl", errno));
            }
        }
        watched_.insert(socket);
        return {};
    }

    void forget(NativeSocket socket) override {
        // A socket that was never watched returns before any system call, so forgetting twice does
        // nothing.
        if (watched_.erase(socket) == 0) return;
        // Fails harmlessly when the socket was already closed.
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, socket, nullptr);
    }

    Result<std::span<const Event>> wait(std::optional<std::chrono::milliseconds> timeout) override {
        std::array<epoll_event, kMaxEvents> ready;
        int waitMs = -1;
        // epoll_wait takes an int count of milliseconds, with -1 meaning no limit. The clamp keeps
        // a long timeout within range, so a two-minute timeout ends after one minute with no
        // events.
        if (timeout) waitMs = static_cast<int>(std::clamp<std::int64_t>(timeout->count(), 0, 60'000));
        const int count = ::epoll_wait(epoll_.get(), ready.data(), kMaxEvents, waitMs);
        // The buffer is cleared before the result is checked, so an interrupted wait or an error
        // never hands back the previous wait's events.
        events_.clear();
        if (count < 0) {
            // A signal that interrupts the wait is not an error: the call ends as an empty wait,
            // like a wake-up.
            if (errno == EINTR) return std::span<const Event>(events_);
            return fail(systemError("epoll_wait", errno));
        }
        for (int i = 0; i < count; ++i) {
            const epoll_event& e = ready[static_cast<std::size_t>(i)];
            if (e.data.u64 == wakeKey) {
                std::uint64_t ignored = 0;
                // Reading the eventfd resets its counter to zero, so the next wait blocks again.
                // Because the descriptor is non-blocking, the read cannot stall.
                [[maybe_unused]] const auto n = ::read(wake_.get(), &ignored, sizeof ignored);
                continue;
            }
            events_.push_back(Event{
                .key = e.data.u64,
                .readable = (e.events & EPOLLIN) != 0,
                .writable = (e.events & EPOLLOUT) != 0,
                .failed = (e.events & (EPOLLERR | EPOLLHUP)) != 0,
            });
        }
        return std::span<const Event>(events_);
    }

    void wake() override {
        const std::uint64_t one = 1;
        // A full counter already wakes the wait; nothing else can fail here.
        [[maybe_unused]] const auto n = ::write(wake_.get(), &one, sizeof one);
    }

private:
    FileDescriptor epoll_;
    FileDescriptor wake_;
    std::unordered_set<NativeSocket> watched_;
    std::vector<Event> events_;
};

}  // namespace

Result<std::unique_ptr<Poller>> Poller::create() {
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) return fail(systemError("epoll_create1", errno));
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        // errno is saved first because close may overwrite it. epoll is closed by hand because
        // nothing owns it yet.
        const int err = errno;
        ::close(epoll);
        return fail(systemError("eventfd", err));
    }
    // From here the poller owns both descriptors, so the failure below closes them through its
    // destructor.
    auto poller = std::make_unique<EpollPoller>(epoll, wakeFd);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = wakeKey;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, wakeFd, &event) != 0) return fail(systemError("epoll_ctl", errno));
    return poller;
}

}  // namespace kolvia::http
