/*
 * Connects a GTK window's close, focus and destroy signals, and the drag signals of a widget in
 * it, to the handlers the program supplied. A file drop passes through four callbacks: motion
 * accepts the drag, leave hides its end from the widget, drop requests the data, and received
 * turns the URIs into paths and reports them. They share one heap-allocated Impl whose address GTK
 * holds as callback data and for weak pointers, so disconnect has to run before it is freed. The
 * free functions at the end act on a window directly and use none of this state.
 */
#include "desktop/window_events.h"

#include <gtk/gtk.h>

#include "desktop/dialogs.h"
#include "desktop/window.h"

#include <webkit2/webkit2.h>

namespace desktop {

namespace {

GdkAtom uri_list() {
    return gdk_atom_intern_static_string("text/uri-list");
}

// A drag this layer takes: from another program, offering a list of URIs.
bool ours(GdkDragContext *context) {
    // GTK knows the source widget only when the drag began in this same program.
    if (gtk_drag_get_source_widget(context))
        return false;
    for (GList *t = gdk_drag_context_list_targets(context); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list())
            return true;
    return false;
}

} // namespace

struct WindowEvents::Impl {
    GtkWindow *window = nullptr;
    GtkWidget *target = nullptr;
    WindowHandlers handlers;
    std::vector<gulong> window_signals;
    std::vector<gulong> target_signals;

    static gboolean delete_event(GtkWidget *, GdkEvent *, gpointer data) {
        auto *self = static_cast<Impl *>(data);
        // TRUE stops GTK's default handling, which would destroy the window. With no handler set
        // the answer is FALSE, so the window closes.
        return self->handlers.close_requested && self->handlers.close_requested() ? TRUE : FALSE;
    }

    static void active_changed(GObject *, GParamSpec *, gpointer data) {
        auto *self = static_cast<Impl *>(data);
        if (self->handlers.focus_changed)
            self->handlers.focus_changed(gtk_window_is_active(self->window));
    }

    static void window_gone(GtkWidget *, gpointer data) {
        auto *self = static_cast<Impl *>(data);
        // Disconnects while the window is still being destroyed, so a WindowEvents that outlives
        // its window gets no more callbacks.
        self->disconnect();
    }

    static gboolean motion(GtkWidget *, GdkDragContext *context, gint, gint, guint time, gpointer) {
        if (!ours(context))
            return FALSE;
        // Offering the copy action tells the source that a drop is possible here; returning TRUE
        // then ends the emission before the widget's default handler runs.
        gdk_drag_status(context, GDK_ACTION_COPY, time);
        return TRUE;
    }

    static void leave(GtkWidget *widget, GdkDragContext *context, guint, gpointer) {
        // This signal has no return value to claim it with, so the emission is stopped by name.
        // The widget was not shown this drag's motion and should not see it leave either.
        if (ours(context))
            g_signal_stop_emission_by_name(widget, "drag-leave");
    }

    static gboolean drop(GtkWidget *widget, GdkDragContext *context, gint, gint, guint time,
                         gpointer) {
        if (!ours(context))
            return FALSE;
        // Only requests the URI list; the data comes back through "drag-data-received", where the
        // drag is finished.
        gtk_drag_get_data(widget, context, uri_list(), time);
        return TRUE;
    }

    static void received(GtkWidget *widget, GdkDragContext *context, gint, gint,
                         GtkSelectionData *data, guint, guint time, gpointer self_data) {
        if (!ours(context))
            return;
        g_signal_stop_emission_by_name(widget, "drag-data-received");
        auto *self = static_cast<Impl *>(self_data);
        std::vector<std::filesystem::path> paths;
        if (gchar **uris = gtk_selection_data_get_uris(data)) {
            // The array ends with a null entry. URIs without a local path are skipped: three items
            // of which one is a web address give two paths, and the drop still counts as
            // successful.
            for (gchar **u = uris; *u; ++u)
                if (auto path = local_path(*u))
                    paths.push_back(std::move(*path));
            g_strfreev(uris);
        }
        // Ends the drag before calling the program, so the source need not wait for the handler.
        // FALSE tells it not to delete the originals, since this is a copy.
        gtk_drag_finish(context, !paths.empty(), FALSE, time);
        if (!paths.empty() && self->handlers.files_dropped)
            self->handlers.files_dropped(std::move(paths));
    }

    // May run twice, from the destroy signal and from the destructor; the second call finds null
    // pointers and empty lists and does nothing.
    void disconnect() {
        if (window) {
            for (gulong id : window_signals)
                g_signal_handler_disconnect(window, id);
            g_object_remove_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer *>(&window));
        }
        if (target) {
            for (gulong id : target_signals)
                g_signal_handler_disconnect(target, id);
            g_object_remove_weak_pointer(G_OBJECT(target), reinterpret_cast<gpointer *>(&target));
        }
        window_signals.clear();
        target_signals.clear();
        window = nullptr;
        target = nullptr;
    }
};

WindowEvents::WindowEvents(GtkWindow *window, GtkWidget *drop_target, WindowHandlers handlers)
    : impl_(std::make_unique<Impl>()) {
    impl_->window = window;
    impl_->target = drop_target;
    impl_->handlers = std::move(handlers);
    auto *self = impl_.get();
    // GTK sets the member to null if the object goes away first, so disconnect never touches a
    // dead one. Removal needs the same member address, hence the fixed Impl.
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer *>(&self->window));
    self->window_signals = {
        g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::delete_event), self),
        g_signal_connect(window, "notify::is-active", G_CALLBACK(&Impl::active_changed), self),
        g_signal_connect(window, "destroy", G_CALLBACK(&Impl::window_gone), self),
    };
    if (!drop_target)
        return;
    g_object_add_weak_pointer(G_OBJECT(drop_target), reinterpret_cast<gpointer *>(&self->target));
    // Setting up a destination replaces an earlier set-up, so it is done only when the widget has
    // no target list. No default behaviours are requested: the callbacks answer the drag
    // themselves.
    if (!gtk_drag_dest_get_target_list(drop_target))
        gtk_drag_dest_set(drop_target, GtkDestDefaults(0), nullptr, 0, GDK_ACTION_COPY);
    GtkTargetList *targets = gtk_drag_dest_get_target_list(drop_target);
    guint info = 0;
    if (!targets || !gtk_target_list_find(targets, uri_list(), &info))
        gtk_drag_dest_add_uri_targets(drop_target);
    self->target_signals = {
        g_signal_connect(drop_target, "drag-motion", G_CALLBACK(&Impl::motion), self),
        g_signal_connect(drop_target, "drag-leave", G_CALLBACK(&Impl::leave), self),
        g_signal_connect(drop_target, "drag-drop", G_CALLBACK(&Impl::drop), self),
        g_signal_connect(drop_target, "drag-data-received", G_CALLBACK(&Impl::received), self),
    };
}

WindowEvents::WindowEvents(Window &window, WindowHandlers handlers)
    : WindowEvents(GTK_WINDOW(window.widget()), GTK_WIDGET(window.view()), std::move(handlers)) {}

WindowEvents::~WindowEvents() {
    impl_->disconnect();
}

void show_window(GtkWindow *window) {
    gtk_widget_show(GTK_WIDGET(window));
}

void hide_window(GtkWindow *window) {
    gtk_widget_hide(GTK_WIDGET(window));
}

void present_window(GtkWindow *window) {
    // Read before presenting, because that call can itself map the window.
    bool mapped = gtk_widget_get_mapped(GTK_WIDGET(window));
    gtk_window_present(window);
    if (mapped)
        return;
    // A window that was not on the screen can take the focus only once it is; window managers
    // do that themselves, but without one the request made before mapping is lost.
    g_signal_connect_data(window, "map-event",
                          G_CALLBACK(+[](GtkWidget *widget, GdkEvent *, gpointer) -> gboolean {
                              // The value 1 is just a tag for finding this handler again. Removing
                              // by tag makes it run once, and also clears duplicates left by
                              // several calls before the window was mapped.
                              g_signal_handlers_disconnect_by_data(widget, GINT_TO_POINTER(1));
                              gdk_window_focus(gtk_widget_get_window(widget), GDK_CURRENT_TIME);
                              return FALSE;
                          }),
                          GINT_TO_POINTER(1), nullptr, GConnectFlags(0));
}

void iconify_window(GtkWindow *window) {
    gtk_window_iconify(window);
}

} // namespace desktop
