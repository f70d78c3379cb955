// A window that offers files for dragging: drag_source READY X Y URI... Shows a 120x120 window
// at (X, Y) whose whole area drags the URIs as text/uri-list, writes READY once the window is
// on the screen, and stays until it is ended.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> uris;
std::string ready;

void data_get(GtkWidget *, GdkDragContext *, GtkSelectionData *data, guint, guint, gpointer) {
    std::vector<gchar *> list;
    for (auto &u : uris)
        list.push_back(u.data());
    list.push_back(nullptr);
    gtk_selection_data_set_uris(data, list.data());
}

gboolean mapped(GtkWidget *, GdkEvent *, gpointer) {
    if (FILE *f = std::fopen(ready.c_str(), "w"))
        std::fclose(f);
    return FALSE;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 5)
        return 2;
    gtk_init(&argc, &argv);
    ready = argv[1];
    int x = std::atoi(argv[2]);
    int y = std::atoi(argv[3]);
    for (int i = 4; i < argc; ++i)
        uris.emplace_back(argv[i]);

    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
    gtk_window_move(GTK_WINDOW(window), x, y);
    GtkWidget *box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    GtkTargetEntry target{const_cast<gchar *>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(data_get), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(mapped), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
