#pragma once
// Waits on one thread for any of many sockets to become ready, and lets other threads wake that wait. The HTTP
// client's and the subnet scan's only seam to the operating system's readiness wait: poller_epoll.cpp serves
// Linux, poller_wsapoll.cpp Windows.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/error.h"

namespace kolvia::http {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

class Poller {
public:
    enum Interest : unsigned {
        Readable = 1,
        Writable = 2,
    };

    struct Event {
        std::uint64_t key = 0;  // what watch() was given for the socket
        bool readable = false;
        bool writable = false;
        // An error or hang-up on the socket; reading or writing it tells which.
        bool failed = false;
    };

    static Result<std::unique_ptr<Poller>> create();
    virtual ~Poller() = default;

    // Watches socket for interest (Readable, Writable or both), replacing what it was watched for before. Its
    // events carry key, which lets the caller tell a socket from a later one that reuses its number.
    virtual Status watch(NativeSocket socket, unsigned interest, std::uint64_t key) = 0;
    // Stops watching socket; a socket that is not watched is ignored.
    virtual void forget(NativeSocket socket) = 0;

    // Waits until a watched socket is ready, wake() is called, or timeout passes (nullopt: no limit). The events
    // stay valid until the next call. A wake-up gives no event of its own.
    virtual Result<std::span<const Event>> wait(std::optional<std::chrono::milliseconds> timeout) = 0;

    // Ends the current or the next wait() at once. Safe to call from any thread.
    virtual void wake() = 0;
};

}  // namespace kolvia::http
