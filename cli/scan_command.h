#pragma once
#include <vector>

#include "cli/command.h"

namespace kolvia::cli {

// scan CIDR [CIDR...] [--csv | --json] [--no-releases] [--save FILE] [--diff FILE]: the devices on one or more
// subnets, in address order, with the update each is offered. Every subnet, and the file given to --diff, is
// checked before anything is scanned. Ctrl-C cancels the scan as the page's Cancel button does, and the devices
// found until then are printed.
int scanCommand(Invocation& call);
const std::vector<Option>& scanOptions();

}  // namespace kolvia::cli
