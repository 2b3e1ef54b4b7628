// The adapter list on Linux, from getifaddrs.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "devices/interfaces.h"

namespace kolvia::devices {
namespace {

// Copies the raw address bytes in network order: 4 for IPv4, 16 for IPv6; other families, such as
// link-layer, give nothing.
std::optional<std::vector<std::uint8_t>> bytesOf(const sockaddr* address) {
    if (address == nullptr) return std::nullopt;
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
        return std::vector<std::uint8_t>(p, p + 4);
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
        return std::vector<std::uint8_t>(p, p + 16);
    }
    return std::nullopt;
}

}  // namespace

Result<std::vector<Adapter>> listAdapters() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return fail("listing network adapters: {}", std::strerror(errno));
    // Frees the list on every return once getifaddrs has succeeded.
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);

    std::vector<Adapter> adapters;
    // getifaddrs gives one entry per address, so one adapter shows up several times; entries are
    // merged by name, in first-seen order.
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        const std::string name = entry->ifa_name != nullptr ? entry->ifa_name : "";
        auto it = std::find_if(adapters.begin(), adapters.end(), [&](const Adapter& a) { return a.name == name; });
        if (it == adapters.end()) {
            Adapter adapter;
            adapter.name = name;
            // Flags come from the first entry seen for the name; later entries of the same adapter
            // do not change them.
            adapter.up = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0;
            adapter.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
            // Holding an empty list rather than an error lets the push_back below and
            // interfacesOf's check both proceed.
            adapter.addresses = std::vector<AdapterAddress>{};
            adapters.push_back(std::move(adapter));
            it = std::prev(adapters.end());
        }
        auto address = bytesOf(entry->ifa_addr);
        if (!address) continue;  // link-layer entries carry no IP address
        // An address without a netmask is still kept; ipv4Entry drops it later.
        it->addresses->push_back(AdapterAddress{std::move(*address), bytesOf(entry->ifa_netmask)});
    }
    return adapters;
}

}  // namespace kolvia::devices
