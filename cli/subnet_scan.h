#pragma once
// The scan behind every command that takes subnets: all of them checked first, then scanned as one, with Ctrl-C
// as the page's Cancel.

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "cli/command.h"
#include "core/error.h"
#include "network/device.h"

namespace kolvia::cli {

struct SubnetScan {
    std::vector<network::Device> devices;  // in address order
    bool interrupted = false;              // Ctrl-C stopped the scan; devices holds what it had found by then
};

// The error of every invalid subnet, in the order given; empty when all are valid.
std::vector<Error> invalidSubnets(const app::App& app, std::span<const std::string> subnets);

// Scans every subnet at once; an address in two of them is probed once. Check them with invalidSubnets first: the
// scan fails on the first invalid one alone. The progress bar on a terminal covers the whole scan and is ended
// before this returns. The first Ctrl-C stops the scan (the devices found so far are returned) and calls
// alsoOnInterrupt, for work that runs beside the scan; a second one ends the process.
Result<SubnetScan> scanSubnets(Invocation& call, std::span<const std::string> subnets,
                               const std::function<void()>& alsoOnInterrupt = {});

}  // namespace kolvia::cli
