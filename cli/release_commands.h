#pragma once
#include "cli/command.h"

namespace kolvia::cli {

// releases [--json]: the newest release of each kind for both device types, as the page's offers see them.
int releasesCommand(Invocation& call);

// update IP TYPE RELEASE-NAME: downloads the release if needed and sends it to the device, with a progress bar
// per stage on standard error when that is a terminal.
int updateCommand(Invocation& call);

}  // namespace kolvia::cli
