// scan: App::Scan from a terminal, with Ctrl-C as the page's Cancel.
#include "cli/scan_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <thread>

#include "core/json.h"

namespace kolvia::cli {
namespace {

// The signal handler may only write to a pipe; a thread reads it and cancels the scan.
int interruptPipe[2] = {-1, -1};

extern "C" void onInterrupt(int) {
    const char byte = 'i';
    [[maybe_unused]] auto n = ::write(interruptPipe[1], &byte, 1);
}

// While it lives, SIGINT cancels the running scan instead of ending the process. A second Ctrl-C ends the
// process as usual, for a scan that does not end soon enough.
class InterruptCancelsScan {
public:
    explicit InterruptCancelsScan(app::App& app) {
        if (::pipe2(interruptPipe, O_CLOEXEC) != 0) return;
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        installed_ = ::sigaction(SIGINT, &action, &previous_) == 0;
        watcher_ = std::thread([this, &app] {
            char byte = 0;
            while (::read(interruptPipe[0], &byte, 1) == 1 && byte == 'i') {
                interrupted_ = true;
                app.CancelScan();
            }
        });
    }
    ~InterruptCancelsScan() {
        if (installed_) ::sigaction(SIGINT, &previous_, nullptr);
        if (watcher_.joinable()) {
            const char stop = 's';
            [[maybe_unused]] auto n = ::write(interruptPipe[1], &stop, 1);
            watcher_.join();
        }
        for (int& fd : interruptPipe) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }
    InterruptCancelsScan(const InterruptCancelsScan&) = delete;
    InterruptCancelsScan& operator=(const InterruptCancelsScan&) = delete;

    bool interrupted() const { return interrupted_; }

private:
    struct sigaction previous_ {};
    bool installed_ = false;
    std::atomic<bool> interrupted_{false};
    std::thread watcher_;
};

void printDevices(std::ostream& out, const std::vector<network::Device>& devices) {
    if (devices.empty()) {
        out << "No devices found.\n";
        return;
    }
    std::vector<std::vector<std::string>> rows;
    rows.reserve(devices.size());
    for (const auto& d : devices) rows.push_back({d.IP, d.Type, d.MAC, d.Version, d.Hostname, d.OSImage});
    printTable(out, {"IP", "TYPE", "MAC", "VERSION", "HOSTNAME", "IMAGE"}, rows);
}

}  // namespace

int scanCommand(Invocation& call) {
    Result<std::vector<network::Device>> devices = [&] {
        InterruptCancelsScan interrupt(call.app);
        auto found = call.app.Scan(call.args.at(0));
        call.finishProgress();
        if (interrupt.interrupted()) call.err << "Scan cancelled; the devices found until then:\n";
        return found;
    }();
    if (!devices) return reportFailure(call, devices.error());
    if (call.json) {
        call.out << json::dump(json::list(*devices)) << '\n';
    } else {
        printDevices(call.out, *devices);
    }
    return exitOk;
}

}  // namespace kolvia::cli
