/*
 * Declares the handlers of the version, subnets and validate subcommands.
 */
#pragma once
#include "cli/command.h"

namespace kolvia::cli {

int versionCommand(Invocation& call);
int subnetsCommand(Invocation& call);
int validateCommand(Invocation& call);

}  // namespace kolvia::cli
