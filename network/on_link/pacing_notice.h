#pragma once
// What a scan tells its caller when it must pace its on-link addresses: the kernel's neighbour table has room for
// only so many unanswered addresses at once, and no ARP sweep could replace the waiting.

#include <chrono>
#include <cstddef>
#include <string>

namespace kolvia::network {

struct PacingNotice {
    std::string subnet;               // as the user gave it
    std::string links;                // the interfaces they are on, e.g. "eth0"
    std::size_t onLinkAddresses = 0;  // addresses that wait for the table
    std::size_t bound = 0;            // of them probed at once
    std::size_t neighbourLimit = 0;   // the table's limit (gc_thresh3)
    std::chrono::seconds estimate{0};
    // Why an ARP sweep that was tried did not decide these addresses; empty when the process may not open a packet
    // socket (it lacks CAP_NET_RAW) or sweeps are turned off.
    std::string sweepFailure{};
};

}  // namespace kolvia::network
