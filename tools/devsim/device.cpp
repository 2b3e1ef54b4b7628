#include "devsim/device.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "devsim/hostile.h"
#include "devsim/http_server.h"
#include "devsim/listener.h"
#include "devsim/raw_http.h"

namespace kolvia::devsim {

namespace {

// A Halvo keeps its driver connection open for a client that stays; one that says nothing for this long
// is dropped, so an idle client cannot pin a thread for ever.
constexpr std::chrono::seconds kIdleHold{60};

bool whole_port(const Fault& fault) {
    return fault.kind == FaultKind::Reset || (fault.kind == FaultKind::Silent && fault.only.empty());
}

// Below-HTTP faults of the HTTP port and every fault of the probe port that is about the connection itself.
// True when the fault dealt with the connection and the normal service must not follow.
bool connection_fault(int fd, const Fault& fault, const StopSignal& stop) {
    switch (fault.kind) {
        case FaultKind::Silent:
            drain_until_closed(fd, stop, std::chrono::duration_cast<std::chrono::milliseconds>(kIdleHold * 10));
            return true;
        case FaultKind::Reset:
            arm_reset(fd);
            return true;
        case FaultKind::Empty:
            return true;  // the close that follows is an orderly end of stream
        case FaultKind::Slow:
            return !stop.sleep_for(fault.delay);
        default:
            return false;
    }
}

// Probe-port faults of hostile peers, whatever the device's type: true when the fault took the connection over.
// `first` is what comes before the endless lines, or what the long line starts with.
bool hostile_greeting(int fd, const Fault& fault, std::string_view first, const StopSignal& stop) {
    switch (fault.kind) {
        case FaultKind::Endless: {
            // Text lines may precede an SSH server's identification; a peer that sends them without end holds a
            // client that waits for the identification for ever.
            if (!send_all(fd, first)) return true;
            std::string lines;
            while (lines.size() < 64 * 1024) lines += "Please wait, the service is starting up.\r\n";
            const auto until = std::chrono::steady_clock::now() + kIdleHold * 10;
            while (!stop.stopped() && std::chrono::steady_clock::now() < until) {
                if (!send_all(fd, lines)) return true;
            }
            return true;
        }
        case FaultKind::LongLine: {
            std::string text(first);
            text.resize(std::max(text.size(), kLongLineBytes), 'x');
            if (send_all(fd, text)) drain_until_closed(fd, stop, kIdleHold);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

Expected<std::unique_ptr<Device>> Device::start(DeviceConfig config, Logger logger, std::filesystem::path store_root) {
    std::unique_ptr<Device> device(new Device());
    auto probe = Listener::open(config.ip, config.ssh_port);
    if (!probe) return std::unexpected(fmt::format("device {}: probe port: {}", config.ip, probe.error()));
    device->probe_ = std::move(*probe);
    device->ssh_port_ = device->probe_->port();

    if (config.type != DeviceType::Halvo) {
        auto ssh = SshServer::create();
        if (!ssh) return std::unexpected(fmt::format("device {}: {}", config.ip, ssh.error()));
        device->ssh_ = std::move(*ssh);
    }

    if (config.type == DeviceType::Host) {
        // An ordinary SSH server: nothing listens on its HTTP port, and it keeps no uploads.
        device->state_ = std::make_unique<DeviceState>(std::move(config), std::filesystem::path(), std::move(logger));
        Device* self = device.get();
        device->probe_->start([self](int fd, const StopSignal& stop) { self->serve_probe(fd, stop); });
        return device;
    }

    const bool below_http = is_below_http_fault(config.http_fault.kind);
    if (whole_port(config.http_fault) || below_http) {
        auto raw = Listener::open(config.ip, config.http_port);
        if (!raw) return std::unexpected(fmt::format("device {}: HTTP port: {}", config.ip, raw.error()));
        device->raw_http_ = std::move(*raw);
        device->http_port_ = device->raw_http_->port();
        const Fault fault = config.http_fault;
        // A port that answers below HTTP needs the device's state, so it starts once the state exists.
        if (!below_http) {
            device->raw_http_->start([fault](int fd, const StopSignal& stop) { connection_fault(fd, fault, stop); });
        }
    }

    // The HTTP server needs the state and the state needs the folder, which names the port: bind first.
    auto http =
        device->raw_http_ ? Expected<std::unique_ptr<HttpServer>>{} : HttpServer::bind(config.ip, config.http_port);
    if (!http) return std::unexpected(fmt::format("device {}: {}", config.ip, http.error()));
    if (*http) device->http_port_ = (*http)->port();

    std::filesystem::path store = config.store_dir;
    if (store.empty()) {
        if (store_root.empty()) store_root = std::filesystem::temp_directory_path() / "kolvia-devsim";
        store =
            store_root / (device->http_port_ == 80 ? config.ip : fmt::format("{}_{}", config.ip, device->http_port_));
    }
    std::error_code ec;
    std::filesystem::create_directories(store, ec);
    if (ec) return std::unexpected(fmt::format("device {}: creating {}: {}", config.ip, store.string(), ec.message()));

    device->state_ = std::make_unique<DeviceState>(std::move(config), store, std::move(logger));
    device->state_->set_restart_hook([self = device.get()] { self->begin_restart(); });
    Device* self = device.get();
    // Once the ports serve, an update can start a restart, whose thread closes them: the port objects are set
    // under the lock that the restart takes.
    {
        std::lock_guard lock(device->ports_mu_);
        if (*http) {
            device->http_ = std::move(*http);
            device->http_->serve(*device->state_);
        }
        if (below_http) {
            device->raw_http_->start(
                [self](int fd, const StopSignal& stop) { serve_raw_http(fd, *self->state_, stop); });
        }
        device->probe_->start([self](int fd, const StopSignal& stop) { self->serve_probe(fd, stop); });
    }
    return device;
}

Device::~Device() {
    stop();
}

void Device::request_stop() {
    restart_stop_.trigger();
    std::lock_guard lock(ports_mu_);
    if (probe_) probe_->request_stop();
    if (raw_http_) raw_http_->request_stop();
    if (http_) http_->request_stop();
}

void Device::stop() {
    request_stop();
    {
        std::lock_guard lock(restart_mu_);
        if (restarter_.joinable()) restarter_.join();
    }
    std::lock_guard lock(ports_mu_);
    if (probe_) probe_->stop();
    if (raw_http_) raw_http_->stop();
    if (http_) http_->stop();
}

void Device::begin_restart() {
    // Checked before the lock: a request that ends during a restart must not wait for it.
    if (restarting_.exchange(true)) return;
    std::lock_guard lock(restart_mu_);
    if (restart_stop_.stopped()) return;
    if (restarter_.joinable()) restarter_.join();  // the previous restart, which has ended
    restarter_ = std::thread([this] { run_restart(); });
}

void Device::run_restart() {
    const DeviceConfig& c = state_->config();
    // The answer that finished the update goes out before the device goes down.
    if (!restart_stop_.sleep_for(c.restart_delay)) return;
    state_->log(c.after_update == AfterUpdate::Vanish ? "going down for good" : "restarting");
    down_ = true;
    close_ports();
    if (c.after_update == AfterUpdate::Vanish) return;  // restarting_ stays set: it never comes back
    if (!restart_stop_.sleep_for(c.restart_down)) return;
    state_->finish_restart();
    if (auto opened = open_ports(); !opened) {
        state_->log(fmt::format("restart: {}", opened.error()));
        return;
    }
    state_->log(fmt::format("back with version {}", version().value_or("-")));
    down_ = false;
    restarting_ = false;
}

void Device::close_ports() {
    std::unique_ptr<Listener> probe;
    std::unique_ptr<HttpServer> http;
    {
        std::lock_guard lock(ports_mu_);
        probe = std::move(probe_);
        http = std::move(http_);
    }
    // Outside the lock: stopping waits for the requests in progress.
    if (http) http->stop();
    if (probe) probe->stop();
}

Expected<void> Device::open_ports() {
    const DeviceConfig& c = state_->config();
    auto probe = Listener::open(c.ip, ssh_port_);
    if (!probe) return std::unexpected(fmt::format("probe port: {}", probe.error()));
    auto http = HttpServer::bind(c.ip, http_port_);
    if (!http) return std::unexpected(http.error());
    std::lock_guard lock(ports_mu_);
    if (restart_stop_.stopped()) return {};
    (*http)->serve(*state_);
    (*probe)->start([this](int fd, const StopSignal& stop) { serve_probe(fd, stop); });
    http_ = std::move(*http);
    probe_ = std::move(*probe);
    return {};
}

void Device::serve_probe(int fd, const StopSignal& stop) {
    const DeviceConfig& c = state_->config();
    const Fault& fault = c.probe_fault;
    if (connection_fault(fd, fault, stop)) return;

    if (c.type != DeviceType::Halvo) {
        // Endless lines before the identification line, or an identification line without end.
        if (hostile_greeting(fd, fault, fault.kind == FaultKind::Endless ? "" : "SSH-2.0-Kolvia", stop)) return;
        if (fault.kind == FaultKind::Garbage) {
            send_all(fd, "Hello from something that is not a Kolvia\r\n");
            drain_until_closed(fd, stop, kIdleHold);
            return;
        }
        if (fault.kind == FaultKind::Huge) {
            // SSH allows text lines before the identification line; a flood of them is what no device sends.
            std::string line(78, '#');
            line += "\r\n";
            for (std::size_t sent = 0; sent < fault.huge_bytes && !stop.stopped(); sent += line.size()) {
                if (!send_all(fd, line)) return;
            }
            return;
        }
        const SshServer::Behaviour behaviour{
            c.banner.value_or(default_banner(c)), c.more_banners, c.ssh_login, c.password_delay, c.login_delay,
            fault.kind == FaultKind::Hold};
        ssh_->serve(fd, behaviour, stop, [this](SshAttempt attempt) {
            state_->log(fmt::format("SSH login \"{}\" by {} {}", attempt.method, attempt.user,
                                    state_->config().ssh_login == SshLogin::Accept && attempt.method == "password"
                                        ? "accepted"
                                        : "refused"));
            state_->record(std::move(attempt));
        });
        return;
    }

    const std::string greeting = c.greeting.value_or(default_greeting(c));
    // The greeting followed by lines without end, or without its line end and grown to 1 MiB.
    const std::string_view line = std::string_view(greeting).substr(0, greeting.find_last_not_of("\r\n") + 1);
    if (hostile_greeting(fd, fault, fault.kind == FaultKind::Endless ? std::string_view(greeting) : line, stop)) return;
    switch (fault.kind) {
        case FaultKind::Garbage:
            if (!send_all(fd, "220 service ready\r\n")) return;
            break;
        case FaultKind::Split: {
            // The probe reads once; a greeting cut in two must not be recognised from the first half alone.
            const std::size_t half = std::min(greeting.size(), std::string_view("KolviaDr").size());
            if (!send_all(fd, std::string_view(greeting).substr(0, half))) return;
            if (!stop.sleep_for(fault.delay)) return;
            if (!send_all(fd, std::string_view(greeting).substr(half))) return;
            break;
        }
        case FaultKind::Huge: {
            if (!send_all(fd, greeting)) return;
            const std::string block(64 * 1024, '.');
            for (std::size_t sent = greeting.size(); sent < fault.huge_bytes && !stop.stopped(); sent += block.size()) {
                if (!send_all(fd, std::string_view(block).substr(0, std::min(block.size(), fault.huge_bytes - sent))))
                    return;
            }
            break;
        }
        default:
            if (!greeting.empty() && !send_all(fd, greeting)) return;
            break;
    }
    drain_until_closed(fd, stop, kIdleHold);
}

std::string Device::describe() const {
    const DeviceConfig& c = state_->config();
    if (c.type == DeviceType::Host) {
        std::string line = fmt::format("{} Host ssh={}", c.ip, ssh_port_);
        if (c.password_delay.count() > 0) line += fmt::format(" password-delay={}ms", c.password_delay.count());
        if (c.login_delay.count() > 0) line += fmt::format(" login-delay={}ms", c.login_delay.count());
        if (c.probe_fault.kind != FaultKind::None)
            line += fmt::format(" probe-fault={}", to_string(c.probe_fault.kind));
        return line;
    }
    std::string line = fmt::format("{} {} ssh={} http={} mac={} version={}", c.ip, to_string(c.type), ssh_port_,
                                   http_port_, c.mac.value_or("-"), version().value_or("-"));
    if (c.type == DeviceType::Lumox) {
        line += fmt::format(" hostname={}", c.hostname.value_or("-"));
    } else {
        line += fmt::format(" flavour={}", c.flavour.value_or("-"));
    }
    if (!c.unknown_methods.empty()) line += fmt::format(" without={}", fmt::join(c.unknown_methods, ","));
    if (c.password_delay.count() > 0) line += fmt::format(" password-delay={}ms", c.password_delay.count());
    if (c.login_delay.count() > 0) line += fmt::format(" login-delay={}ms", c.login_delay.count());
    if (!c.more_banners.empty()) line += fmt::format(" banners={}", 1 + c.more_banners.size());
    if (c.rpc_delay.count() > 0) line += fmt::format(" rpc-delay={}ms", c.rpc_delay.count());
    if (c.probe_fault.kind != FaultKind::None) line += fmt::format(" probe-fault={}", to_string(c.probe_fault.kind));
    if (c.http_fault.kind != FaultKind::None) line += fmt::format(" http-fault={}", to_string(c.http_fault.kind));
    if (c.after_update != AfterUpdate::Apply) {
        line += fmt::format(" after-update={} restart-ms={}", to_string(c.after_update), c.restart_down.count());
    }
    return line;
}

}  // namespace kolvia::devsim
