// A program that ends while the deadline timer's thread is running a context's callback, and that callback then
// meets a function-local static for the first time (which registers the static's destructor with the C runtime).
// Exit status 0 when the process ends; it must end however long the callback still takes.
#include <chrono>
#include <thread>

#include "core/context.h"

namespace {

volatile int destroyed = 0;

struct FirstUse {
    ~FirstUse() { destroyed = 1; }
};

}  // namespace

int main() {
    using namespace std::chrono_literals;
    auto [ctx, cancel] = kolvia::withTimeout(kolvia::Context::background(), 50ms);
    // Never dropped: dropping it would wait for the callback.
    [[maybe_unused]] static kolvia::DoneSubscription* const subscription = new kolvia::DoneSubscription(ctx.onDone([] {
        // Still running when main ends below: a slow callback, as any could be just at the process's end.
        std::this_thread::sleep_for(1s);
        static FirstUse firstUse;
    }));
    std::this_thread::sleep_for(300ms);
    return 0;
}
