#include "shell/main_loop.h"

namespace kolvia::shell {

void queueOnMainLoop(GSourceFunc run, gpointer data, GDestroyNotify destroy) {
    // An idle source of default priority: it waits its turn behind the input and drawing already queued.
    g_idle_add_full(G_PRIORITY_DEFAULT, run, data, destroy);
}

}  // namespace kolvia::shell
