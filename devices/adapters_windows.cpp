// The adapter list on Windows, from GetAdaptersAddresses: friendly names, operational state, and each unicast
// address with its on-link prefix length (FirstPrefix is incomplete under Wine; OnLinkPrefixLength is right on
// both).

// Winsock first: the IP Helper headers need its types.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <vector>

#include "core/wide_text_windows.h"
#include "devices/interfaces.h"

namespace kolvia::devices {
namespace {

// The buffer size Microsoft recommends to start with; the call says when it needs more.
constexpr ULONG initialBufferBytes = 15 * 1024;
constexpr int maxAttempts = 4;

std::optional<std::vector<std::uint8_t>> bytesOf(const SOCKADDR* address) {
    if (address == nullptr) return std::nullopt;
    if (address->sa_family == AF_INET) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
        return std::vector<std::uint8_t>(p, p + 4);
    }
    if (address->sa_family == AF_INET6) {
        const auto* p =
            reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
        return std::vector<std::uint8_t>(p, p + 16);
    }
    return std::nullopt;
}

// The netmask of a prefix length, as long as the address it belongs to.
std::vector<std::uint8_t> maskOf(std::size_t bytes, unsigned prefixLength) {
    std::vector<std::uint8_t> mask(bytes, 0);
    for (std::size_t i = 0; i < bytes && prefixLength > 0; ++i) {
        const unsigned bits = prefixLength >= 8 ? 8 : prefixLength;
        mask[i] = static_cast<std::uint8_t>(0xFF << (8 - bits));
        prefixLength -= bits;
    }
    return mask;
}

Adapter adapterOf(const IP_ADAPTER_ADDRESSES& entry) {
    Adapter adapter;
    adapter.name = entry.FriendlyName != nullptr ? fromWide(entry.FriendlyName) : std::string();
    adapter.up = entry.OperStatus == IfOperStatusUp;
    adapter.loopback = entry.IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    std::vector<AdapterAddress> addresses;
    // Unicast addresses carry their prefix; anycast ones, listed apart, carry none and are not taken.
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = entry.FirstUnicastAddress; u != nullptr; u = u->Next) {
        auto address = bytesOf(u->Address.lpSockaddr);
        if (!address) continue;
        const std::size_t length = address->size();
        if (u->OnLinkPrefixLength > length * 8) continue;
        addresses.push_back(AdapterAddress{std::move(*address), maskOf(length, u->OnLinkPrefixLength)});
    }
    adapter.addresses = std::move(addresses);
    return adapter;
}

}  // namespace

Result<std::vector<Adapter>> listAdapters() {
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = initialBufferBytes;
    std::vector<std::byte> buffer;
    for (int attempt = 0; attempt < maxAttempts; ++attempt) {
        buffer.resize(size);
        auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
        const ULONG rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, first, &size);
        if (rc == ERROR_BUFFER_OVERFLOW) continue;  // an adapter came meanwhile; size is the new need
        if (rc == ERROR_NO_DATA) return std::vector<Adapter>{};
        if (rc != NO_ERROR) return fail(windowsError("listing network adapters", rc));
        std::vector<Adapter> adapters;
        for (const IP_ADAPTER_ADDRESSES* entry = first; entry != nullptr; entry = entry->Next) {
            adapters.push_back(adapterOf(*entry));
        }
        return adapters;
    }
    return fail("listing network adapters: the list kept growing");
}

}  // namespace kolvia::devices
