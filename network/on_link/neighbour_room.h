#pragma once
// How many on-link probes may wait for a neighbour entry at once. Past the kernel's limit (gc_thresh3) a new
// entry is not created and the packet that needed it is dropped without an error: a probe to a device then just
// times out and the device is missed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "network/on_link/kernel_tables.h"

namespace kolvia::network {

// The limit taken when the kernel does not say (Linux's default).
inline constexpr std::size_t defaultNeighbourLimit = 1024;
// A table that never refuses an entry: nothing to pace.
inline constexpr std::size_t noNeighbourLimit = SIZE_MAX;
// Entries a scan never goes below, even when the table is nearly full: pacing at one would take days.
inline constexpr std::size_t minNeighbourBound = 16;

struct NeighbourRoom {
    std::size_t limit = defaultNeighbourLimit;
    bool limitKnown = false;  // false when defaultNeighbourLimit stands in for it
    std::size_t inUse = 0;    // entries that count against the limit now
};

// The room as the figures tell it: the limit from the kernel, else from gc_thresh3Text (the sysctl file's
// content), else the default; in use, every entry of the table less the ones this namespace shows to be
// reclaimable (another namespace's are all counted).
NeighbourRoom roomFrom(const std::optional<NeighbourTableFigures>& figures,
                       const std::optional<std::string>& gc_thresh3Text);

// The system's room. Linux: the kernel's figures and /proc/sys/net/ipv4/neigh/default/gc_thresh3 (missing
// inside a network namespace other than the first, and in some containers). Windows: no limit (noNeighbourLimit).
NeighbourRoom readNeighbourRoom();

// How many neighbour entries a scan's on-link probes may hold at once: three quarters of the free room, which
// leaves a margin for other programs and for entries that appear meanwhile; noNeighbourLimit without a limit.
std::size_t onLinkBound(const NeighbourRoom& room);

}  // namespace kolvia::network
