// The hand-over of answers and events to the main loop, with no main loop running: as after the window closed,
// when any thread can take the default context.
#include "shell/main_loop.h"

#include <gtest/gtest.h>

#include <thread>

namespace kolvia::shell {
namespace {

struct Handed {
    int runs = 0;
    int destroyed = 0;
    std::thread::id ranOn;
};

gboolean record(gpointer data) {
    auto* handed = static_cast<Handed*>(data);
    ++handed->runs;
    handed->ranOn = std::this_thread::get_id();
    return G_SOURCE_REMOVE;
}

void destroy(gpointer data) {
    ++static_cast<Handed*>(data)->destroyed;
}

TEST(QueueOnMainLoop, NeverRunsOnTheCallingThread) {
    Handed handed;
    std::thread worker([&] { queueOnMainLoop(record, &handed, destroy); });
    worker.join();
    EXPECT_EQ(handed.runs, 0) << "ran on the worker thread at once";

    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    EXPECT_EQ(handed.runs, 1);
    EXPECT_EQ(handed.ranOn, std::this_thread::get_id());
    EXPECT_EQ(handed.destroyed, 1);
}

}  // namespace
}  // namespace kolvia::shell
