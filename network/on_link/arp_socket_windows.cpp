// Windows offers no packet socket to programs, so a scan never sweeps with ARP there; its neighbour cache needs
// no pacing either (neighbour_room_windows.cpp).
#include "network/on_link/arp_socket.h"

namespace kolvia::network {

std::expected<std::unique_ptr<ArpSocket>, ArpSocketError> openArpSocket(const LinkDetails& link) {
    return std::unexpected(ArpSocketError{
        ArpSocketFailure::Failed, Error(fmt::format("ARP sweep on {}: Windows has no packet sockets", link.name))});
}

}  // namespace kolvia::network
