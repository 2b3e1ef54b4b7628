#pragma once
// The engine of FindKolvias: one epoll loop connects to every address and peeks at what it says first; the few
// addresses that answer go to a small pool of threads for the SSH login and the JSON-RPC queries. Most addresses
// of a subnet hold nothing, so they never cost a thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/http/client.h"
#include "core/progress.h"
#include "network/device.h"
#include "network/scan.h"
#include "network/socket.h"
#include "network/task_pool.h"

namespace kolvia::network {

class ScanLoop {
public:
    ScanLoop(const Context& ctx, const http::Client& client, const std::vector<std::string>& ips,
             const Progress& progress, const ScanOptions& options, std::size_t inFlightLimit);
    ScanLoop(const ScanLoop&) = delete;
    ScanLoop& operator=(const ScanLoop&) = delete;

    // Probes the addresses until all are done, or until the context ends and the probes already running are.
    Status run();

    // The devices found, in the order they were found.
    std::vector<Device> takeDevices();
    ScanStats stats() const;

private:
    enum class Phase : std::uint8_t {
        Free,        // no probe uses the slot
        Connecting,  // connect started, waiting for the socket to become writable
        Reading,     // connected, waiting for the peer's first bytes
    };

    struct Slot {
        UniqueFd fd;
        std::uint32_t address = 0;  // index into ips_
        std::uint32_t generation = 0;
        Phase phase = Phase::Free;
        Clock::time_point deadline;
    };

    struct Timer {
        Clock::time_point deadline;
        std::uint32_t slot;
        std::uint32_t generation;
    };

    void launchMore();
    // 0, or the errno that kept the address from being tried (only when the open-file limit is hit).
    int launch(std::uint32_t address);
    void arm(std::uint32_t slot, Phase phase, std::uint32_t events);
    void onSocketEvent(std::uint32_t slot);
    void onConnected(std::uint32_t slot);
    void onReadable(std::uint32_t slot);
    void expireTimers();
    void abortConnects();
    // Ends the probe in the loop: the address holds no device.
    void finish(std::uint32_t slot);
    // Passes a probe whose peer spoke to the pool, with the socket when an SSH login is still to come.
    void handOff(std::uint32_t slot, bool halvo);
    std::uint32_t takeSlot();
    void freeSlot(std::uint32_t slot);

    // Called from any thread.
    void record(std::optional<Device> device);
    void completeInPool();
    void absorbPoolCompletions();
    std::size_t inFlight() const { return inLoop_ + inPool_; }

    const Context& ctx_;
    const http::Client& client_;
    const std::vector<std::string>& ips_;
    const Progress& progress_;
    const ScanOptions options_;
    const std::size_t limit_;
    const double total_;

    UniqueFd epoll_;
    // Woken by the end of the context and by finished pool tasks; shared with the context's callback, which may
    // run after the loop is gone.
    std::shared_ptr<UniqueFd> wake_;

    std::vector<Slot> slots_;
    std::vector<std::uint32_t> freeSlots_;
    // Every deadline is "now + time limit" when it is set, so the queue is already in deadline order.
    std::deque<Timer> timers_;
    std::uint32_t next_ = 0;
    std::size_t inLoop_ = 0;
    std::size_t inPool_ = 0;
    bool connectsAborted_ = false;
    ScanStats stats_;

    mutable std::mutex mu_;  // guards the fields below
    std::vector<Device> found_;
    std::uint64_t done_ = 0;
    std::size_t poolFinished_ = 0;

    // Last: its destructor waits for the tasks, which use everything above.
    TaskPool pool_;
};

// How many probes may run at once: maxInFlight, lowered so that the scan's sockets together with the ones already
// open and a margin for the HTTP client stay within the soft open-file limit.
std::size_t inFlightLimit(const ScanOptions& options);

}  // namespace kolvia::network
