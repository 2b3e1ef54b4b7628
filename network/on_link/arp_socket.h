#pragma once
// The OS seam of the ARP sweep: a packet socket that broadcasts ARP requests on one link and receives the
// replies. Opening one needs CAP_NET_RAW (root, or the capability granted to the program file); the Linux socket
// is in arp_socket_linux.cpp, tests use a fake.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/context.h"
#include "core/error.h"
#include "network/on_link/kernel_tables.h"

namespace kolvia::network {

class ArpSocket {
public:
    virtual ~ArpSocket() = default;
    // Broadcasts one ARP packet on the link; false when the link's queue is full for now.
    virtual Result<bool> broadcast(std::span<const std::uint8_t> packet) = 0;
    // Copies one received ARP reply into buffer without waiting; 0 when none is queued.
    virtual Result<std::size_t> receive(std::span<std::uint8_t> buffer) = 0;
    // Returns when a reply can be received or when `until` comes.
    virtual Status wait(Clock::time_point until) = 0;
};

// Why no socket: the process lacks the privilege, or something else failed.
enum class ArpSocketFailure : std::uint8_t { NotPermitted, Failed };

struct ArpSocketError {
    ArpSocketFailure kind;
    Error error;
};

std::expected<std::unique_ptr<ArpSocket>, ArpSocketError> openArpSocket(const LinkDetails& link);

}  // namespace kolvia::network
