/*
 * Reports the process's peak memory, using one of two methods chosen at compile time. Under
 * AddressSanitizer, allocator hooks installed during static initialisation keep a running count of
 * live heap bytes and its high-water mark, and peakMemory reads that mark. Otherwise it reads
 * VmHWM from /proc/self/status and marks the figure as not meaningful under ThreadSanitizer.
 */
#include "tests/support/peak_memory.h"

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer allocator's hooks: called on every allocation, and on every release before the memory goes.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* pointer);
}

namespace kolvia::test {
namespace {

std::atomic<std::int64_t> heapBytes{0};
std::atomic<std::int64_t> heapPeak{0};

void countAllocation(const volatile void*, std::size_t size) {
    const auto added = static_cast<std::int64_t>(size);
    const std::int64_t now = heapBytes.fetch_add(added, std::memory_order_relaxed) + added;
    std::int64_t peak = heapPeak.load(std::memory_order_relaxed);
    // Raises the peak only while this count is higher. A failed exchange reloads peak and tries
    // again, so racing threads leave the largest count.
    while (now > peak && !heapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void countRelease(const volatile void* pointer) {
    // The free hook gets no size, so the allocator is asked for this block's size.
    heapBytes.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(pointer)), std::memory_order_relaxed);
}

// Installed while the program starts, before the tests allocate.
[[maybe_unused]] const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(countAllocation, countRelease);

}  // namespace

PeakMemory peakMemory() {
    return {static_cast<std::size_t>(heapPeak.load()), PeakMemory::Counted::Heap, true};
}

}  // namespace kolvia::test

#else
namespace kolvia::test {

PeakMemory peakMemory() {
    PeakMemory peak{0, PeakMemory::Counted::ResidentMemory, true};
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // VmHWM is in kB: "VmHWM:   2048 kB" gives 2097152 bytes. stoull skips the spaces and
        // stops at " kB".
        if (line.rfind("VmHWM:", 0) == 0) peak.bytes = std::stoull(line.substr(6)) * 1024;
    }
#if defined(__SANITIZE_THREAD__)
    peak.meaningful = false;
#endif
    return peak;
}

}  // namespace kolvia::test
#endif
