// movanith-drag-source: a small window that offers one drag, for the drop tests of the desktop
// window.
//
//   movanith-drag-source --type TARGET --data TEXT --at X Y
//       shows a 100 x 100 window (no frame, above the others) at X, Y of the screen; a drag
//       started on it offers TEXT as TARGET (e.g. "text/uri-list" or "text/plain"). Prints
//       "ready" once the window is on screen, "accepted" when a drop target first takes the drag
//       and "end" when a drag has ended.

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Offer {
    std::string type;
    std::string data;
};

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint,
                      gpointer user) {
    const auto* offer = static_cast<const Offer*>(user);
    gtk_selection_data_set(selection, gdk_atom_intern(offer->type.c_str(), FALSE), 8,
                           reinterpret_cast<const guchar*>(offer->data.data()),
                           static_cast<gint>(offer->data.size()));
}

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    Offer offer;
    int x = 0;
    int y = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--type") {
            offer.type = argv[++i];
        } else if (arg == "--data") {
            offer.data = argv[++i];
        } else if (arg == "--at" && i + 2 < argc) {
            x = std::atoi(argv[++i]);
            y = std::atoi(argv[++i]);
        }
    }
    if (offer.type.empty() || !gtk_init_check(&argc, &argv)) {
        std::fputs("usage: movanith-drag-source --type TARGET --data TEXT --at X Y\n", stderr);
        return 2;
    }
    // A popup: the window manager neither places nor frames it, so it is exactly where asked.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_move(GTK_WINDOW(window), x, y);
    gtk_window_set_default_size(GTK_WINDOW(window), 100, 100);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    GtkTargetEntry target{const_cast<gchar*>(offer.type.c_str()), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1,
                        static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE));
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), &offer);
    g_signal_connect(
        box, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gpointer) {
            g_signal_connect(context, "action-changed",
                             G_CALLBACK(+[](GdkDragContext*, GdkDragAction action, gpointer said) {
                                 if (action != 0 && !*static_cast<bool*>(said)) {
                                     *static_cast<bool*>(said) = true;
                                     say("accepted");
                                 }
                             }),
                             new bool(false));
        }),
        nullptr);
    g_signal_connect(box, "drag-end",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) { say("end"); }),
                     nullptr);
    g_signal_connect(window, "map-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         say("ready");
                         return FALSE;
                     }),
                     nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
