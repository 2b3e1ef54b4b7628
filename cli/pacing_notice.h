#pragma once
// The one line the scan command prints when a scan must pace its on-link addresses: how long, and the two ways
// to go faster.

#include <string>

#include "cli/command.h"
#include "network/on_link/pacing_notice.h"

namespace kolvia::cli {

std::string pacingMessage(const network::PacingNotice& notice);

// Makes the App's scans print pacingMessage on the invocation's standard error when they pace.
void reportPacing(Invocation& call);

}  // namespace kolvia::cli
