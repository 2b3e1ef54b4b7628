#pragma once
#include "cli/command.h"

namespace kolvia::cli {

// scan CIDR [--json]: the devices on a subnet, sorted by address. Ctrl-C cancels the scan as the page's Cancel
// button does, and the devices found until then are printed.
int scanCommand(Invocation& call);

}  // namespace kolvia::cli
