// The neighbour table's room on Linux: the kernel's figures over rtnetlink, and gc_thresh3 from /proc.
#include <fstream>

#include "network/on_link/neighbour_room.h"

namespace kolvia::network {
namespace {

std::optional<std::string> readSmallFile(const char* path) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    std::string text(64, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    return text;
}

}  // namespace

NeighbourRoom readNeighbourRoom() {
    auto figures = neighbourTableFigures();
    return roomFrom(figures ? std::optional(std::move(*figures)) : std::nullopt,
                    readSmallFile("/proc/sys/net/ipv4/neigh/default/gc_thresh3"));
}

}  // namespace kolvia::network
