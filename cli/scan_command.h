#pragma once
#include "cli/command.h"

namespace kolvia::cli {

// scan CIDR [CIDR...] [--json]: the devices on one or more subnets, in address order. Every subnet is checked
// before anything is scanned. Ctrl-C cancels the scan as the page's Cancel button does, and the devices found
// until then are printed.
int scanCommand(Invocation& call);

}  // namespace kolvia::cli
