/*
 * Turns the kernel's neighbour-table figures, or the gc_thresh3 text, into a limit and a count of
 * entries in use, then into the bound for a scan's probes.
 */
#include "network/on_link/neighbour_room.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kolvia::network {
namespace {

// Trims whitespace at both ends and accepts only unsigned decimal digits filling the rest, so "
// 1024\n" gives 1024, while empty, signed or trailing text gives nullopt.
std::optional<std::size_t> parseCount(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])) != 0) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])) != 0) --end;
    std::size_t value = 0;
    const auto [stop, ec] = std::from_chars(text.data() + begin, text.data() + end, value);
    if (begin == end || ec != std::errc() || stop != text.data() + end) return std::nullopt;
    return value;
}

}  // namespace

NeighbourRoom roomFrom(const std::optional<NeighbourTableFigures>& figures,
                       const std::optional<std::string>& gc_thresh3Text) {
    NeighbourRoom room;
    std::optional<std::size_t> limit = figures ? figures->limit : std::nullopt;
    if (!limit && gc_thresh3Text) limit = parseCount(*gc_thresh3Text);
    if (limit) {
        room.limit = *limit;
        room.limitKnown = true;
    }
    if (figures) {
        // The larger of the reported and visible counts, less the reclaimable ones, floored at
        // zero.
        const std::size_t entries = std::max(figures->entries.value_or(0), figures->visibleEntries);
        room.inUse = entries - std::min(entries, figures->reclaimableEntries);
    }
    return room;
}

std::size_t onLinkBound(const NeighbourRoom& room) {
    if (room.limit == noNeighbourLimit) return noNeighbourLimit;
    const std::size_t free = room.limit > room.inUse ? room.limit - room.inUse : 0;
    // Dividing before multiplying avoids overflow. With limit 1024 and 200 in use, 824 / 4 * 3
    // gives 618, and a full table gives 16.
    return std::max(free / 4 * 3, minNeighbourBound);
}

}  // namespace kolvia::network
