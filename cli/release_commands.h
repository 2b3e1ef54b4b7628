#pragma once
#include "cli/command.h"

namespace kolvia::cli {

// releases [--json]: the newest release of each kind for both device types, as the page's offers see them.
int releasesCommand(Invocation& call);

// update IP TYPE RELEASE-NAME [--wait[=DURATION]]: downloads the release if needed and sends it to the device,
// with a progress bar per stage on standard error when that is a terminal. With --wait, it then waits until the
// device is back with the release's version, and succeeds only then.
int updateCommand(Invocation& call);

}  // namespace kolvia::cli
