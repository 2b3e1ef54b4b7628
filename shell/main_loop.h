#pragma once
// Handing work from any thread to the main loop, which alone may touch GTK and WebKit.

#include "shell/gtk.h"

namespace kolvia::shell {

// Queues run(data) on the default main context; destroy(data), if given, follows once it has run. It never runs
// at once on the calling thread, as g_main_context_invoke does whenever the caller can take the default context
// (as any thread can once the main loop has returned and the window is being torn down). When the loop never
// runs again, neither does run.
void queueOnMainLoop(GSourceFunc run, gpointer data, GDestroyNotify destroy);

}  // namespace kolvia::shell
