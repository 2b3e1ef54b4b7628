#pragma once

// One simulated device: its probe port (Halvo greeting or Lumox SSH server), its HTTP port, and what it
// remembers of the requests it got, for tests to inspect.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devsim/config.h"
#include "devsim/listener.h"
#include "devsim/rpc.h"
#include "devsim/ssh_server.h"

namespace kolvia::devsim {

class Listener;
class HttpServer;
class StopSignal;

class Device {
public:
    // Binds both ports (0 picks free ones) and serves until stop() or destruction. Uploads go to
    // config.store_dir, or when that is empty to a folder in `store_root` named after the address (and the
    // HTTP port, unless it is 80); the default root is "kolvia-devsim" in the temporary directory.
    static Expected<std::unique_ptr<Device>> start(DeviceConfig config, Logger logger = {},
                                                   std::filesystem::path store_root = {});
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Starts closing both ports without waiting, so that many devices can wind down at once.
    void request_stop();
    // Closes both ports and waits for every connection's handler; idempotent.
    void stop();

    const DeviceConfig& config() const { return state_->config(); }
    const std::string& ip() const { return state_->config().ip; }
    std::uint16_t ssh_port() const { return ssh_port_; }
    std::uint16_t http_port() const { return http_port_; }
    const std::filesystem::path& store_dir() const { return state_->store_dir(); }
    // False while a simulated restart keeps both ports closed.
    bool reachable() const { return !down_.load(); }
    std::optional<std::string> version() const { return state_->version(); }

    std::vector<RpcCall> rpc_calls() const { return state_->rpc_calls(); }
    std::vector<UploadRecord> uploads() const { return state_->uploads(); }
    std::vector<SshAttempt> ssh_attempts() const { return state_->ssh_attempts(); }

    // One line for the ready list: address, type, ports, identity and faults.
    std::string describe() const;

private:
    Device() = default;
    void serve_probe(int fd, const StopSignal& stop);
    Expected<void> open_ports();
    void close_ports();
    // The restart after an update: closes both ports, waits, opens them again (unless the device vanishes).
    void begin_restart();
    void run_restart();

    std::unique_ptr<DeviceState> state_;
    std::unique_ptr<SshServer> ssh_;
    std::unique_ptr<Listener> probe_;
    std::unique_ptr<Listener> raw_http_;  // an HTTP port that fails below HTTP
    std::unique_ptr<HttpServer> http_;
    std::uint16_t ssh_port_ = 0;
    std::uint16_t http_port_ = 0;

    // Guards the port objects, which a restart closes and opens again; never held while a request is served.
    std::mutex ports_mu_;
    // Guards the restart thread's handle; a request thread starts the restart, a stop joins it.
    std::mutex restart_mu_;
    std::thread restarter_;
    StopSignal restart_stop_;
    std::atomic<bool> restarting_{false};
    std::atomic<bool> down_{false};
};

}  // namespace kolvia::devsim
