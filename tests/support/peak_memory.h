#pragma once
// The most memory a test process has held at once.
#include <cstddef>

namespace kolvia::test {

struct PeakMemory {
    enum class Counted { ResidentMemory, Heap };

    std::size_t bytes = 0;
    Counted counted = Counted::ResidentMemory;
    // False where the figure says nothing of the program: ThreadSanitizer's shadow memory swamps it.
    bool meaningful = false;

    // For the test's output: "resident memory" or "heap".
    const char* what() const { return counted == Counted::Heap ? "heap" : "resident memory"; }
};

// In a plain build: the kernel's high-water mark of the process's resident memory. Under AddressSanitizer, whose
// shadow memory and quarantine make that figure meaningless, the most heap memory the process's code held at once,
// counted exactly by the sanitizer's allocator from the start of the process.
PeakMemory peakMemory();

}  // namespace kolvia::test
