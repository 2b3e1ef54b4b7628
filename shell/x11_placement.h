#pragma once
// GTK 4 has no call to place a window: where it opens is the window manager's choice, and on Wayland the
// compositor's alone. On X11 the program can still ask for a position, which managers that honour program
// positions (and a bare X server) follow.

typedef struct _GtkWindow GtkWindow;

namespace kolvia::shell {

// Asks, before the window is shown, for a position that centres a width x height window on the first monitor.
// Does nothing on other display backends.
void centreOnX11(GtkWindow* window, int width, int height);

}  // namespace kolvia::shell
