// A small program that WebKitWebDriver can drive: a web context with automation allowed, whose
// browsing contexts are views made for automation, each in a window of its own.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/automation.h"

int main(int argc, char **argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext *context = webkit_web_context_get_default();
    desktop::allow_automation(context, [context] {
        WebKitWebView *view = desktop::automation_view(context, nullptr);
        GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show_all(window);
        return view;
    });
    gtk_main();
    return 0;
}
