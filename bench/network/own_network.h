#pragma once
// A network namespace of the benchmark's own, so that its labs can use ports 22 and 80 on every 127.x address
// and its traffic meets nobody else's. It ends with the process.

#include <string>

#include "core/error.h"

namespace kolvia::bench {

// Moves this process (and the processes it starts from now on) into a fresh network namespace with loopback up.
// Needs root.
Status enterOwnNetwork();

// Routes `subnet` into a link whose far end drops everything, so that connects there stay unanswered until the
// prober gives up, as addresses that hold no host do beyond a router.
Status routeSilently(const std::string& subnet);

}  // namespace kolvia::bench
