#include "cli/subnet_scan.h"

#include "cli/interrupt.h"
#include "cli/pacing_notice.h"

namespace kolvia::cli {

Status validateSubnets(const app::App& app, std::span<const std::string> subnets) {
    std::string problems;
    for (const std::string& subnet : subnets) {
        if (auto valid = app.ValidateCIDR(subnet); !valid) {
            if (!problems.empty()) problems += '\n';
            problems += valid.error().message();
        }
    }
    if (!problems.empty()) return fail("{}", problems);
    return {};
}

Result<SubnetScan> scanSubnets(Invocation& call, std::span<const std::string> subnets) {
    TRY(validateSubnets(call.app, subnets));
    reportPacing(call);
    InterruptHandler interrupt([&app = call.app] { app.CancelScan(); });
    auto found = call.app.Scan(subnets);
    call.finishProgress();
    if (!found) return std::unexpected(std::move(found).error());
    return SubnetScan{std::move(*found), interrupt.interrupted()};
}

}  // namespace kolvia::cli
