/*
 * Creates GTK top-level windows that each hold one WebKit view, and keeps them in a registry keyed
 * by label. create_window builds the widgets, connects the signals, registers the window and
 * starts its first load; from then on, navigations pass through the window's guard in decide. The
 * registry owns the Window objects, while the GTK widget's "destroy" signal ends their life, so
 * pointers handed out here are borrowed and go stale once that signal has run. load and show_text
 * swap the window's one child between the view and a text label.
 */
#include "desktop/window.h"

#include "desktop/app.h"
#include "desktop/automation.h"
#include "desktop/bridge.h"
#include "desktop/color_scheme.h"
#include "desktop/scheme.h"
#include "desktop/web_context.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>

namespace desktop {
namespace {

// Owns each window from create_window until its "destroy" handler takes it out. The transparent
// std::less<> lets find_window search with a string_view without building a std::string.
std::map<std::string, std::unique_ptr<Window>, std::less<>> registry;
// Read when a window is destroyed, so changing it while no window is open does not itself quit.
bool quit_on_last = true;

// The web view's own menu only where it edits or copies text (cut, copy, paste); never its
// page navigation (back, forward, stop, reload).
gboolean context_menu(WebKitWebView *, WebKitContextMenu *menu, GdkEvent *,
                      WebKitHitTestResult *hit, gpointer) {
    // TRUE tells WebKit the menu was dealt with, so none is shown.
    if (!webkit_hit_test_result_context_is_editable(hit) &&
        !webkit_hit_test_result_context_is_selection(hit))
        return TRUE;
    for (GList *item = webkit_context_menu_get_items(menu); item;) {
        auto *entry = static_cast<WebKitContextMenuItem *>(item->data);
        // Steps on before the entry may be removed, since removal frees the list node it sits in.
        item = item->next;
        switch (webkit_context_menu_item_get_stock_action(entry)) {
        case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
        case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
        case WEBKIT_CONTEXT_MENU_ACTION_STOP:
        case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
            webkit_context_menu_remove(menu, entry);
            break;
        default:
            break;
        }
    }
    // A menu left with no items is suppressed rather than shown empty.
    return webkit_context_menu_get_n_items(menu) == 0;
}

// Connected with the address of the window's guard_ as data. Each branch settles the decision and
// returns TRUE, which keeps WebKit's default handling from running as well.
gboolean decide(WebKitWebView *, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type,
                gpointer data) {
    auto *guard = static_cast<NavigationGuard *>(data);
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto *nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction *action =
            webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest *request = webkit_navigation_action_get_request(action);
        const char *uri = webkit_uri_request_get_uri(request);
        // A window made with an empty guard refuses every navigation, as does a request without an
        // address.
        if (uri && *guard && (*guard)(uri))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Asked for when a page wants another window, such as a link with a target; the "create"
    // handler in create_window returns no view either.
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto *response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_mime_type_supported(response))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision); // it would become a download
        return TRUE;
    }
    default:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
}

} // namespace

// WebKit gives null while nothing has been loaded; that reads as an empty string here.
std::string Window::uri() const {
    const char *u = webkit_web_view_get_uri(view_);
    return u ? u : "";
}

void Window::load(std::string_view url) {
    // text_ is set exactly while the label stands in the window in place of the view. Removing the
    // label drops its last reference, so the pointer is cleared with it.
    if (text_) {
        gtk_container_remove(GTK_CONTAINER(window_), text_);
        text_ = nullptr;
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        // Gives back the reference show_text took. It must follow the add above, which gives the
        // window its own hold on the view.
        g_object_unref(view_);
        gtk_widget_show(GTK_WIDGET(view_));
    }
    std::string target(url);
    if (target.find("://") == std::string::npos)
        target = page_url(target);
    webkit_web_view_load_uri(view_, target.c_str());
}

// Puts a centred text in place of the page. A second call while a text shows keeps the label and
// changes only its words; load brings the view back.
void Window::show_text(std::string_view text) {
    if (!text_) {
        // The container's reference may be the only one, so without this the removal would destroy
        // the view along with its page.
        g_object_ref(view_);
        gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        text_ = gtk_label_new(nullptr);
        gtk_label_set_line_wrap(GTK_LABEL(text_), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(text_), 60);
        gtk_label_set_justify(GTK_LABEL(text_), GTK_JUSTIFY_CENTER);
        gtk_widget_set_margin_start(text_, 24);
        gtk_widget_set_margin_end(text_, 24);
        gtk_container_add(GTK_CONTAINER(window_), text_);
    }
    // The copy supplies the terminating null that a string_view need not have.
    gtk_label_set_text(GTK_LABEL(text_), std::string(text).c_str());
    gtk_widget_show(text_);
}

std::string Window::shown_text() const {
    return text_ ? gtk_label_get_text(GTK_LABEL(text_)) : "";
}

// Returns a borrowed pointer, or null when the label is taken, in which case the message goes to
// error if one was given.
Window *create_window(const WindowConfig &config, NavigationGuard guard, std::string *error) {
    if (registry.contains(config.label)) {
        if (error)
            *error = "a window labelled " + config.label + " exists already";
        return nullptr;
    }
    // Every window's page follows the desktop's light or dark setting.
    follow_color_scheme();
    auto owned = std::make_unique<Window>();
    Window *w = owned.get();
    w->label_ = config.label;
    w->guard_ = std::move(guard);

    w->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow *gw = GTK_WINDOW(w->window_);
    gtk_window_set_title(gw, config.title.c_str());
    gtk_window_set_default_size(gw, config.width, config.height);
    GdkGeometry hints{};
    int mask = 0;
    if (config.min_width > 0 || config.min_height > 0) {
        hints.min_width = config.min_width;
        hints.min_height = config.min_height;
        mask |= GDK_HINT_MIN_SIZE;
    }
    // A limit of zero or less counts as unset: max_width 800 with max_height 0 gives 800 by
    // G_MAXINT, so only the width is bounded.
    if (config.max_width > 0 || config.max_height > 0) {
        hints.max_width = config.max_width > 0 ? config.max_width : G_MAXINT;
        hints.max_height = config.max_height > 0 ? config.max_height : G_MAXINT;
        mask |= GDK_HINT_MAX_SIZE;
    }
    if (mask)
        gtk_window_set_geometry_hints(gw, nullptr, &hints, static_cast<GdkWindowHints>(mask));
    gtk_window_set_resizable(gw, config.resizable);
    gtk_window_set_decorated(gw, config.decorations);
    gtk_window_set_keep_above(gw, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(gw, config.skip_taskbar);
    gtk_window_set_accept_focus(gw, config.focus);
    gtk_window_set_focus_on_map(gw, config.focus);
    if (config.maximized)
        gtk_window_maximize(gw);
    if (config.fullscreen)
        gtk_window_fullscreen(gw);

    w->content_ = webkit_user_content_manager_new();
#ifdef QUENDAL_TEST_HOOKS
    if (automating())
        w->view_ = automated_window_view(w->content_);
    else
#endif
        w->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", page_context(),
                                                "user-content-manager", w->content_, nullptr));
    g_object_unref(w->content_); // the view holds it
    WebKitSettings *settings = webkit_web_view_get_settings(w->view_);
    webkit_settings_set_enable_javascript(settings, config.javascript);
    webkit_settings_set_enable_developer_extras(settings, config.developer_tools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    Bridge::attach(*w);

    // The guard's address stays valid because the Window lives on the heap and only its unique_ptr
    // moves. It is also the key by which the "destroy" handler disconnects this signal.
    g_signal_connect(w->view_, "decide-policy", G_CALLBACK(decide), &w->guard_);
    g_signal_connect(w->view_, "context-menu", G_CALLBACK(context_menu), nullptr);
    g_signal_connect(w->view_, "create",
                     G_CALLBACK(+[](WebKitWebView *, WebKitNavigationAction *,
                                    gpointer) -> GtkWidget * { return nullptr; }),
                     nullptr);
    // Raises page_ when a new document replaces the old one, not when its load is merely
    // requested.
    g_signal_connect(w->view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView *, WebKitLoadEvent event, gpointer data) {
                         if (event == WEBKIT_LOAD_COMMITTED)
                             ++static_cast<Window *>(data)->page_;
                     }),
                     w);
    // The page's process ending or hanging is said on standard error, for logs and reports; an
    // end nobody asked for is handed to the window's handler from the main loop, once the view
    // is done with its own handling of it.
    g_signal_connect(
        w->view_, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView *, WebKitWebProcessTerminationReason reason, gpointer data) {
            const char *why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                              : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                  ? "went over its memory limit"
                                  : "ended on request";
            g_printerr("quendal: the page's web process ended (%s)\n", why);
            if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
                return;
            // Carries the label instead of a Window pointer, because the window may be destroyed
            // before the idle callback runs; find_window then gives null and nothing is called.
            struct Lost {
                std::string label;
                std::string reason;
            };
            g_idle_add_full(
                G_PRIORITY_DEFAULT_IDLE,
                +[](gpointer p) -> gboolean {
                    auto *lost = static_cast<Lost *>(p);
                    Window *win = find_window(lost->label);
                    if (win && win->page_lost_)
                        win->page_lost_(lost->reason);
                    return G_SOURCE_REMOVE;
                },
                new Lost{static_cast<Window *>(data)->label(), why},
                +[](gpointer p) { delete static_cast<Lost *>(p); });
        }),
        w);
    g_signal_connect(w->view_, "notify::is-web-process-responsive",
                     G_CALLBACK(+[](WebKitWebView *v, GParamSpec *, gpointer) {
                         g_printerr(webkit_web_view_get_is_web_process_responsive(v)
                                        ? "quendal: the page's web process answers again\n"
                                        : "quendal: the page's web process stopped answering\n");
                     }),
                     nullptr);
    // Runs while the view is still in place. Handlers that carry pointers into the Window are
    // disconnected first, as the view could outlive it through another reference; content_ is held
    // by the view, so it too must be dealt with before the view goes.
    g_signal_connect(w->window_, "destroy", G_CALLBACK(+[](GtkWidget *, gpointer data) {
                         auto *win = static_cast<Window *>(data);
                         g_signal_handlers_disconnect_by_data(win->view(), &win->guard_);
                         g_signal_handlers_disconnect_by_data(win->view(), win);
                         g_signal_handlers_disconnect_by_data(win->content_, win);
                         if (win->text_) { // the view, held while a text shows, goes too
                             win->text_ = nullptr;
                             gtk_widget_destroy(GTK_WIDGET(win->view_));
                             g_object_unref(win->view_);
                         }
                         auto it = registry.find(win->label());
                         if (it != registry.end() && it->second.get() == win) {
                             // Moved out so that the map entry is gone before the Window is
                             // deleted at the end of this block; win must not be used after it.
                             std::unique_ptr<Window> gone = std::move(it->second);
                             registry.erase(it);
                         }
                         // With two windows open, closing the first leaves one entry and the
                         // program runs on; closing the second leaves none and quits.
                         if (registry.empty() && quit_on_last)
                             quit(0);
                     }),
                     w);
    gtk_container_add(GTK_CONTAINER(w->window_), GTK_WIDGET(w->view_));
    // Registered before the load below, so find_window already knows the window when its page
    // starts.
    registry.emplace(config.label, std::move(owned));
    if (config.visible)
        gtk_widget_show_all(w->window_);
    else
        gtk_widget_show(GTK_WIDGET(w->view_));
    w->load(config.url);
    return w;
}

Window *find_window(std::string_view label) {
    auto it = registry.find(label);
    return it == registry.end() ? nullptr : it->second.get();
}

// A snapshot in label order: closing a window while walking it does not disturb the walk, but that
// window's own pointer is then stale.
std::vector<Window *> windows() {
    std::vector<Window *> all;
    for (auto &[label, w] : registry)
        all.push_back(w.get());
    return all;
}

bool set_default_icon(std::span<const std::uint8_t> rgba, int size) {
    // Expects four bytes a pixel in tightly packed rows: size 32 needs 32 * 32 * 4 = 4096 bytes,
    // 128 a row. The cast comes first so the product is computed in size_t, not int.
    if (size <= 0 || rgba.size() != static_cast<std::size_t>(size) * size * 4)
        return false;
    // Copies the pixels, so the caller's buffer need not outlast the call.
    GBytes *bytes = g_bytes_new(rgba.data(), rgba.size());
    GdkPixbuf *icon =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4);
    g_bytes_unref(bytes);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
    return true;
}

// Goes through the widget so that the "destroy" handler does the unregistering, and quits if this
// was the last window. An unknown label does nothing.
void destroy_window(std::string_view label) {
    if (Window *w = find_window(label))
        gtk_widget_destroy(w->widget());
}

void set_quit_on_last_window(bool quit) {
    quit_on_last = quit;
}

} // namespace desktop
