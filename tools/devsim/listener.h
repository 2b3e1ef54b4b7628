#pragma once

// A TCP listening socket whose accepted connections each run a handler on a thread of their own. Used for
// the probe port of every device and for an HTTP port that must misbehave below HTTP (silent, reset).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "devsim/config.h"

namespace kolvia::devsim {

// Lets a connection handler wait without outliving a stop of its listener.
class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void trigger();
    bool stopped() const { return stopped_.load(); }
    // Sleeps for `duration`; false when a stop cut the sleep short.
    bool sleep_for(std::chrono::milliseconds duration) const;
    // A descriptor that turns readable once the signal is triggered, for poll().
    int fd() const { return event_fd_; }

private:
    std::atomic<bool> stopped_{false};
    int event_fd_ = -1;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
};

class Listener {
public:
    // Runs once per accepted connection; the listener closes `fd` after the handler returns.
    using Handler = std::function<void(int fd, const StopSignal& stop)>;

    static Expected<std::unique_ptr<Listener>> open(const std::string& ip, std::uint16_t port);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const { return port_; }
    void start(Handler handler);
    // Tells the accept loop and every handler to finish, without waiting (lets many listeners wind down at once).
    void request_stop() { stop_.trigger(); }
    // Stops accepting, cuts every open connection short and waits for all handlers to return.
    void stop();

private:
    Listener(int fd, std::uint16_t port) : listen_fd_(fd), port_(port) {}
    void accept_loop();
    void run_connection(int fd);

    int listen_fd_;
    std::uint16_t port_;
    Handler handler_;
    StopSignal stop_;
    std::thread accept_thread_;

    std::mutex mu_;
    std::condition_variable idle_;
    std::set<int> live_;  // connections whose handler still runs
};

// Helpers for connection handlers.

// Makes the coming close() send RST instead of FIN.
void arm_reset(int fd);
// Sends all of `data`; false when the peer went away or the stop signal cut the socket.
bool send_all(int fd, std::string_view data);
// Reads and drops whatever the peer sends until it closes, `idle` passes without data, or a stop.
void drain_until_closed(int fd, const StopSignal& stop, std::chrono::milliseconds idle);

}  // namespace kolvia::devsim
