#include "core/limits.h"

namespace kolvia {

// Windows counts sockets against no per-process soft limit that a program could raise.
void raiseOpenFileLimit() {}

}  // namespace kolvia
