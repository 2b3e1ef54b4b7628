// The neighbour cache on Windows leaves the scan nothing to pace (README, "Large subnets on the machine's own
// link"): Windows resolves IPv4 neighbours as RFC 4861 describes, reclaiming old entries for new ones instead of
// dropping the packets of new destinations past a fixed limit, as Linux does past gc_thresh3.
#include "network/on_link/neighbour_room.h"

namespace kolvia::network {

NeighbourRoom readNeighbourRoom() {
    return NeighbourRoom{.limit = noNeighbourLimit, .limitKnown = true, .inUse = 0};
}

}  // namespace kolvia::network
