#pragma once
// The engine of FindKolvias: one thread runs every address's probe through its stages in one event loop: the
// connect, the first read, for a host that speaks SSH the login that shows its banner, and for a device its
// JSON-RPC queries, sent through one asynchronous HTTP client. Most addresses of a subnet hold nothing and cost
// one socket for a moment; a host or device that makes the probe wait costs no thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/http/async_client.h"
#include "core/http/poller.h"
#include "core/progress.h"
#include "network/banner.h"
#include "network/device.h"
#include "network/on_link/on_link_plan.h"
#include "network/scan.h"
#include "network/scan_queries.h"
#include "network/socket.h"

namespace kolvia::network {

struct ScanLimits {
    std::size_t inFlight = 0;
    std::size_t sshLogins = 0;
};

class ScanLoop {
public:
    // pacing (may be null) bounds the neighbour entries that on-link probes hold. alreadyDone addresses of the
    // scan were settled before the loop (by an ARP sweep); progress counts them in.
    ScanLoop(const Context& ctx, const std::vector<std::string>& ips, const Progress& progress,
             const ScanOptions& options, const ScanLimits& limits, NeighbourPacing* pacing = nullptr,
             std::uint64_t alreadyDone = 0);
    ScanLoop(const ScanLoop&) = delete;
    ScanLoop& operator=(const ScanLoop&) = delete;

    // Probes the addresses until all are done, or until the context ends and the probes already running are.
    Status run();

    // The devices found, in the order they were found.
    std::vector<Device> takeDevices();
    ScanStats stats() const;

private:
    // Where a probe stands. Each probe holds its slot, and so one of the scan's permits, through all of them.
    enum class Phase : std::uint8_t {
        Free,        // no probe uses the slot
        Connecting,  // connect started, waiting for the socket to become writable
        Reading,     // connected, waiting for the peer's first bytes
        SshQueued,   // the peer spoke, not as a Halvo; waiting for room among the running SSH logins, no deadline
        Ssh,         // the SSH login runs, advanced whenever its socket is ready
        Querying,    // a device: its JSON-RPC queries run one after the other, each through the HTTP client
    };

    struct Slot {
        UniqueSocket socket;
        std::unique_ptr<SshLogin> ssh;
        std::unique_ptr<DeviceQueries> queries;
        Clock::time_point deadline;
        std::uint32_t address = 0;  // index into ips_
        std::uint32_t generation = 0;
        unsigned watched = 0;  // the Interest bits the poller watches the socket for; 0 while it is not watched
        Phase phase = Phase::Free;
        bool holdsNeighbour = false;  // an on-link connect that the kernel has not settled yet
        Clock::time_point launched;
    };

    struct SlotRef {
        std::uint32_t slot;
        std::uint32_t generation;
    };

    struct Timer {
        Clock::time_point deadline;
        SlotRef ref;
    };

    // Answers handed over by the HTTP client's thread, which calls back; the loop takes them when woken. Shared
    // with the callbacks, which the client may run after the loop has returned.
    struct Mailbox {
        struct Answer {
            SlotRef ref;
            Result<http::Response> outcome;
        };
        void post(SlotRef ref, Result<http::Response> outcome);
        std::vector<Answer> take();

        std::mutex mu;
        std::vector<Answer> answers;
        std::shared_ptr<http::Poller> poller;
    };

    // Launching: the one place that decides whether another probe may start.
    bool roomToLaunch() const;
    // Whether the address may be launched now as far as the neighbour table goes; takes its entry if so.
    bool takeNeighbour(std::uint32_t address);
    void launchMore();
    // false when a shortage of sockets or ports kept the address from being tried.
    bool launch(std::uint32_t address);

    // Stages, each entered by the one before.
    void onSocketEvent(std::uint32_t slot);
    void onConnected(std::uint32_t slot);
    void onReadable(std::uint32_t slot);
    void queueSsh(std::uint32_t slot);
    void startQueuedSsh();
    // After a cancel: the hosts still waiting when loginsStartBy_ has passed get no login.
    void dropQueuedSsh();
    void startSsh(std::uint32_t slot);
    void advanceSsh(std::uint32_t slot);
    void concludeSsh(std::uint32_t slot);
    void startQueries(std::uint32_t slot, std::string_view type);
    void askNext(std::uint32_t slot);
    void takeAnswers();

    // On-link connects and the neighbour entries they hold.
    enum class NeighbourOutcome : std::uint8_t {
        Failed,    // the kernel gave up on the address: its entry is reclaimable now
        Answered,  // a connection or a refusal: the entry resolved and stays for a while
        Unknown,   // another error ended the connect: the entry may have resolved
    };
    void releaseNeighbour(std::uint32_t slot, NeighbourOutcome outcome);
    void setOnLinkConnectDeadline(std::uint32_t slot);

    // Deadlines and the end of the context.
    void setDeadline(std::uint32_t slot, Clock::time_point deadline);
    // When the loop must wake up next: a deadline, or a neighbour entry freeing for a launch that waits for one.
    std::optional<std::chrono::milliseconds> waitTimeout() const;
    void expireTimers();
    void expireTimers(std::deque<Timer>& timers, Clock::time_point now);
    void onExpired(std::uint32_t slot);
    // Whether the slot's socket has, right now, what its stage waits for.
    bool socketReady(std::uint32_t slot) const;
    void onContextDone();

    // The slot's socket in the poller: watch it for interest, or leave it; false when the poller refused it.
    bool watch(std::uint32_t slot, unsigned interest);
    void unwatch(std::uint32_t slot);
    // Leaves the poller and closes the slot's socket.
    void closeSocket(std::uint32_t slot);
    // Ends the probe; the address counts as done, with the device when one was found.
    void finish(std::uint32_t slot, std::optional<Device> device = std::nullopt);
    void record(std::optional<Device> device);
    std::uint32_t takeSlot(Phase phase);
    void setPhase(std::uint32_t slot, Phase phase);
    bool current(const SlotRef& ref) const;
    SlotRef refOf(std::uint32_t slot) const { return {slot, slots_[slot].generation}; }

    const Context& ctx_;
    const std::vector<std::string>& ips_;
    const Progress& progress_;
    const ScanOptions options_;
    const std::size_t limit_;
    const std::size_t sshLimit_;
    const double total_;

    // Woken by the end of the context and by the HTTP client's answers; shared with the context's callback, which
    // may run after the loop is gone.
    std::shared_ptr<http::Poller> poller_;
    std::shared_ptr<Mailbox> mailbox_;

    std::vector<Slot> slots_;
    std::vector<std::uint32_t> freeSlots_;
    // Every deadline is "now + time limit" when it is set, so the queue is already in deadline order.
    std::deque<Timer> timers_;
    // On-link connects wait until the kernel gives up on their address, a little longer than the time limit; all
    // of them wait alike, so this queue is in deadline order too.
    std::deque<Timer> onLinkTimers_;
    NeighbourPacing* pacing_;
    bool waitingForNeighbour_ = false;
    // Hosts waiting for an SSH login, in the order they answered; entries of probes that ended meanwhile are stale.
    std::deque<SlotRef> sshQueue_;
    std::uint32_t next_ = 0;
    // Probes by phase; their sum is what is in flight.
    std::size_t inFlight_ = 0;
    std::size_t connecting_ = 0;
    std::size_t sshLogins_ = 0;
    bool contextEnded_ = false;
    Clock::time_point loginsStartBy_;  // after a cancel: no SSH login starts later than this
    ScanStats stats_;
    std::vector<Device> found_;
    std::uint64_t done_ = 0;

    // Made when the first device is found: a scan that finds none starts no thread. Last: its destructor ends
    // the requests still running, whose callbacks post to the mailbox.
    std::optional<http::AsyncClient> http_;
};

// How many probes and SSH logins may run at once: maxInFlight and maxSshLogins, lowered so that the scan's
// sockets (two for a running SSH login, one for a device's running query), the ones already open and the HTTP
// client's idle connections stay within the soft open-file limit.
ScanLimits scanLimits(const ScanOptions& options);

}  // namespace kolvia::network
