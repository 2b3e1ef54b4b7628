#pragma once

namespace kolvia {

// Raises the soft limit on open files to the hard limit: a scan holds thousands of sockets at once.
void raiseOpenFileLimit();

}  // namespace kolvia
