#pragma once
// The ARP sweep: asks every on-link address of a scan "who has this address?" straight on the link, paced, and
// notes which ones answer. Only those are then probed; the silent ones cost no connect and no neighbour entry.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/context.h"
#include "network/on_link/arp_socket.h"

namespace kolvia::network {

struct SweepOptions {
    double requestsPerSecond = 20000;
    // How long each address has to answer, counted from its request.
    Clock::duration replyWindow = std::chrono::seconds(1);
};

// This machine's addresses on the link: the sender of every request.
struct SweepSender {
    MacAddress mac{};
    Ipv4 ip = 0;
};

enum class SweepState : std::uint8_t {
    Unknown,   // not asked, or the sweep ended before its reply window closed
    Answered,  // an ARP reply came from it
    Silent,    // asked, and its reply window closed without an answer
};

struct SweepOutcome {
    std::vector<SweepState> states;  // per target
    std::size_t answered = 0;
    std::size_t silent = 0;
    std::optional<Error> error;  // the context's error, the socket's, or running out of time
};

// Asks each target once, in order. onSilent(i) is called for target i as soon as its reply window closes without
// an answer, in the order of the requests; a reply after that is ignored.
SweepOutcome sweepArp(const Context& ctx, ArpSocket& socket, const SweepSender& sender, std::span<const Ipv4> targets,
                      const SweepOptions& options, const std::function<void(std::size_t)>& onSilent);

// The longest a sweep of `targets` addresses may take: twice its schedule, its last reply window, and 5 s.
Clock::duration sweepTimeLimit(std::size_t targets, const SweepOptions& options);

}  // namespace kolvia::network
