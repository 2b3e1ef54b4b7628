#include "core/limits.h"

#include <sys/resource.h>

namespace kolvia {

void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);  // on failure the scan simply keeps fewer sockets in flight
}

}  // namespace kolvia
