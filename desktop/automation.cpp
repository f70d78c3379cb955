/*
 * Lets a WebDriver session drive the program's windows, in builds with the test hooks. The first
 * automated_window_view call allows automation on the page context and registers a maker of views;
 * each call then creates a view marked as controlled. When a session starts, the context's signal
 * reaches started, which ties the session's view requests to that maker through create_view. The
 * maker creates nothing: it picks the view of an existing window and remembers which ones it has
 * given out.
 */
#include "desktop/automation.h"

#ifdef QUENDAL_TEST_HOOKS

#include "desktop/web_context.h"
#include "desktop/window.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <vector>

namespace desktop {

namespace {

using MakeView = std::function<WebKitWebView *()>;

bool automated = false;

// `data` is the maker owned by the context; the view it returns is the signal's answer to the
// driver, and null means there is none to give.
WebKitWebView *create_view(WebKitAutomationSession *, gpointer data) {
    return (*static_cast<MakeView *>(data))();
}

// Runs for each new session. The application info has to be set inside this signal, because the
// driver matches its requested capabilities against it while the session is being created.
void started(WebKitWebContext *, WebKitAutomationSession *session, gpointer data) {
    WebKitApplicationInfo *info = webkit_application_info_new();
    webkit_application_info_set_name(info, "quendal");
    webkit_automation_session_set_application_info(session, info);
    // The session holds its own reference to the info, so the one made here is dropped.
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(create_view), data);
}

} // namespace

void allow_automation(WebKitWebContext *context, std::function<WebKitWebView *()> make_view) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    // The maker lives as long as the context.
    auto *maker = new MakeView(std::move(make_view));
    // Call this once per context: setting the same key again frees the earlier maker while the
    // earlier signal handler still points to it. The `allowed` flag in automated_window_view keeps
    // to this.
    g_object_set_data_full(G_OBJECT(context), "quendal-automation-view", maker,
                           [](gpointer p) { delete static_cast<MakeView *>(p); });
    g_signal_connect(context, "automation-started", G_CALLBACK(started), maker);
}

WebKitWebView *automation_view(WebKitWebContext *context, WebKitUserContentManager *content) {
    // Automation control, context and content manager can be set only while the view is
    // constructed, hence the two full constructions. Without `content` the property is left out
    // and the view uses a manager of its own.
    GObject *view = content ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                    "user-content-manager", content,
                                                    "is-controlled-by-automation", TRUE, nullptr))
                            : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                    "is-controlled-by-automation", TRUE, nullptr));
    // The driver closes a browsing context by asking its view to close: its window goes.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView *v, gpointer) {
                         // For a view that sits in no window, GTK returns the topmost widget,
                         // which may be the view itself; the window test then destroys only the
                         // view.
                         GtkWidget *top = gtk_widget_get_toplevel(GTK_WIDGET(v));
                         gtk_widget_destroy(GTK_IS_WINDOW(top) ? top : GTK_WIDGET(v));
                     }),
                     nullptr);
    return WEBKIT_WEB_VIEW(view);
}

void automate_windows() {
    automated = true;
}

bool automating() {
    return automated;
}

WebKitWebView *automated_window_view(WebKitUserContentManager *content) {
    WebKitWebContext *context = page_context();
    static bool allowed = false;
    if (!allowed) {
        allowed = true;
        allow_automation(context, []() -> WebKitWebView * {
            // Kept across sessions, so a view is handed out once per run. With windows A and B,
            // the first request gets A, the second B and the third null, until another window is
            // opened.
            static std::vector<WebKitWebView *> handed;
            for (Window *w : windows())
                if (std::find(handed.begin(), handed.end(), w->view()) == handed.end()) {
                    handed.push_back(w->view());
                    return w->view();
                }
            return nullptr;
        });
    }
    return automation_view(context, content);
}

} // namespace desktop

#endif
