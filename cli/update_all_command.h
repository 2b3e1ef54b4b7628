#pragma once
#include "cli/command.h"

namespace kolvia::cli {

// update-all CIDR... [--type T] [--allow-move] [--jobs N] [--wait[=DURATION]] [--dry-run] [--yes] [--json]:
// scans the subnets, plans one update per device that the page would offer one (image moves only with
// --allow-move), prints the plan, asks (or needs --yes without a terminal), then runs at most N updates at
// once, each release downloaded once. Goes on after failures; exit 0 only when every planned update succeeded
// (and was verified, with --wait). The first Ctrl-C starts nothing new; the second cancels what runs.
int updateAllCommand(Invocation& call);

// Its options, for the command table.
const std::vector<Option>& updateAllOptions();

}  // namespace kolvia::cli
