/*
 * Validates subnets and runs one combined scan that Ctrl-C can cancel. invalidSubnets collects
 * every ValidateCIDR error so that all of them can be reported together. scanSubnets reports
 * pacing, then holds an interrupt handler only while the scan runs, ends the progress display, and
 * returns the devices found together with whether an interrupt stopped them.
 */
#include "cli/subnet_scan.h"

#include "cli/interrupt.h"
#include "cli/pacing_notice.h"

namespace kolvia::cli {

std::vector<Error> invalidSubnets(const app::App& app, std::span<const std::string> subnets) {
    std::vector<Error> problems;
    for (const std::string& subnet : subnets) {
        if (auto valid = app.ValidateCIDR(subnet); !valid) problems.push_back(valid.error());
    }
    return problems;
}

Result<SubnetScan> scanSubnets(Invocation& call, std::span<const std::string> subnets,
                               const std::function<void()>& alsoOnInterrupt) {
    reportPacing(call);
    InterruptHandler interrupt([&app = call.app, &alsoOnInterrupt] {
        app.CancelScan();
        if (alsoOnInterrupt) alsoOnInterrupt();
    });
    auto found = call.app.Scan(subnets);
    call.finishProgress();
    if (!found) return std::unexpected(std::move(found).error());
    return SubnetScan{std::move(*found), interrupt.interrupted()};
}

}  // namespace kolvia::cli
