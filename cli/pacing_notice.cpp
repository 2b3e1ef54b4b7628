/*
 * Turns a pacing notice from the scan into one line of text, and hooks it into the App's scan
 * options so that each pacing event ends any progress bar and prints that line on standard error.
 */
#include "cli/pacing_notice.h"

#include <fmt/format.h>

#include <ostream>

namespace kolvia::cli {
namespace {

std::string roughly(std::chrono::seconds duration) {
    const auto seconds = duration.count();
    // Whole minutes drop the seconds: 45 gives "45 s", 120 gives "2 min", 150 gives "2 min 30 s".
    if (seconds < 60) return fmt::format("{} s", seconds);
    if (seconds % 60 == 0) return fmt::format("{} min", seconds / 60);
    return fmt::format("{} min {} s", seconds / 60, seconds % 60);
}

}  // namespace

std::string pacingMessage(const network::PacingNotice& notice) {
    std::string message = fmt::format(
        "Pacing {}: at most {} of its {} on-link addresses ({}) are probed at a time, so that the kernel's "
        "neighbour table ({} entries) does not overflow; this takes about {}.",
        notice.subnet, notice.bound, notice.onLinkAddresses, notice.links, notice.neighbourLimit,
        roughly(notice.estimate));
    if (!notice.sweepFailure.empty()) message += fmt::format(" The ARP sweep failed: {}.", notice.sweepFailure);
    message +=
        " To go faster, raise net.ipv4.neigh.default.gc_thresh3, or grant the program CAP_NET_RAW "
        "(setcap cap_net_raw+ep) so that it sweeps with ARP first.";
    return message;
}

void reportPacing(Invocation& call) {
    network::ScanOptions options = call.app.scanOptions();
    // The options are read, changed and written back so that their other settings stay. call is
    // captured by reference, so the callback may only run while the invocation lives.
    options.onPacing = [&call](const network::PacingNotice& notice) {
        call.finishProgress();
        call.err << pacingMessage(notice) << '\n' << std::flush;
    };
    call.app.setScanOptions(options);
}

}  // namespace kolvia::cli
