// Kept apart from the rest of the shell: Xlib's headers define macros (Status, None, Bool) that clash with the
// program's own names.
#include "shell/x11_placement.h"

#include "shell/gtk.h"
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

namespace kolvia::shell {

void centreOnX11(GtkWindow* window, int width, int height) {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    if (!GDK_IS_X11_DISPLAY(display)) return;
    GListModel* monitors = gdk_display_get_monitors(display);
    if (g_list_model_get_n_items(monitors) == 0) return;
    // g_list_model_get_item returns a new reference, which is released as soon as the geometry has
    // been read.
    auto* monitor = static_cast<GdkMonitor*>(g_list_model_get_item(monitors, 0));
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    g_object_unref(monitor);

    // Realizing the window creates its X surface now, before it is shown, so there is an XID to
    // move.
    gtk_widget_realize(GTK_WIDGET(window));
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (surface == nullptr || !GDK_IS_X11_SURFACE(surface)) return;
    const int scale = gdk_surface_get_scale_factor(surface);
    // For a 1920x1080 monitor at 0,0 and a 640x720 window, x is 640 and y is 180; a window larger
    // than the monitor gives a negative offset, which is clamped to 0. GDK works in logical pixels
    // and X in device pixels, so both offsets are multiplied by the scale.
    const int x = area.x + (area.width - width) / 2;
    const int y = area.y + (area.height - height) / 2;
    XMoveWindow(gdk_x11_display_get_xdisplay(display), gdk_x11_surface_get_xid(surface), (x > 0 ? x : 0) * scale,
                (y > 0 ? y : 0) * scale);
#else
    (void)window;
    (void)width;
    (void)height;
#endif
}

}  // namespace kolvia::shell
