#pragma once
#include <string_view>

#include "core/error.h"

namespace kolvia {

// "<context>: <strerror(err)>", for failures of system calls ("open /x/y: No such file or directory").
Error systemError(std::string_view context, int err);

}  // namespace kolvia
