// The services on the program's own window (create_window): light or dark, and window events.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <vector>

#include "desktop/dialogs.h"
#include "desktop/scheme.h"
#include "desktop/tests/services/support/portal.h"
#include "desktop/tests/services/support/services_env.h"
#include "desktop/window.h"
#include "desktop/window_events.h"

namespace {

using desktop_test::pump_until;

// The page notes the drag events that reach it; a drop taken by the window leaves the list empty.
constexpr std::string_view page =
    "<!doctype html><body style='margin:0;height:100vh'><script>window.seen = [];"
    "for (const t of ['dragenter', 'dragover', 'drop'])"
    " document.addEventListener(t, e => { seen.push(t); e.preventDefault(); });"
    "</script></body>";

// The text is passed as bytes with its own length, so no terminating zero is counted. It has
// static storage and outlasts the test.
const desktop::Asset assets[] = {
    {"index.html",
     "text/html",
     {reinterpret_cast<const std::uint8_t *>(page.data()), page.size()},
     ""}};

// Asks the page's media query rather than a GTK setting, so the answer is what the page's own
// styles would follow.
std::string scheme_of(desktop::Window *w) {
    return desktop_test::eval_js(
        w->view(), "matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light'");
}

// One window "main" of the program, made as start-up makes it, on a display of its own.
TEST(WindowWiring, TheProgramsWindowFollowsDarkAndReportsItsEvents) {
    desktop_test::private_display();
    // The portal answers before GTK and the window start, so the window can come up dark. In the
    // portal's colour scheme setting 1 prefers dark and 2 prefers light.
    desktop_test::Portal portal(1);
    if (!desktop_test::gtk_ready())
        GTEST_SKIP() << desktop_test::no_display;
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    std::string error;
    // The assets are served before the window is made, because the window loads index.html from
    // them.
    ASSERT_TRUE(desktop::serve(
        {.name = "quendal", .assets = assets, .content_security = "", .script_sources = {}},
        &error))
        << error;
    desktop::set_quit_on_last_window(false);
    desktop::WindowConfig config{.label = "main", .url = "index.html", .title = "quendal"};
    // 300 by 300 without a frame, moved to 300,0 below, makes the window cover x 300 to 599 and y
    // 0 to 299, which the pointer coordinates of the drag count on.
    config.width = 300;
    config.height = 300;
    config.decorations = false;
    desktop::Window *w = desktop::create_window(
        config, [](std::string_view url) { return desktop::on_origin(url, "quendal"); }, &error);
    ASSERT_TRUE(w) << error;
    gtk_window_move(GTK_WINDOW(w->widget()), 300, 0);
    ASSERT_TRUE(pump_until([&] {
        return gtk_widget_get_mapped(w->widget()) && !webkit_web_view_is_loading(w->view());
    }));

    // Light or dark follows the desktop at once.
    EXPECT_TRUE(pump_until([&] { return scheme_of(w) == "dark"; })) << scheme_of(w);
    // Changed while the window is open: the page has to switch to light without being loaded
    // again.
    portal.set(2);
    EXPECT_TRUE(pump_until([&] { return scheme_of(w) == "light"; }));

    // These are declared before events, which refers to them, so they are destroyed after it.
    int closes = 0;
    std::vector<std::vector<std::filesystem::path>> drops;
    std::vector<bool> focus;
    desktop::WindowEvents events(
        *w, {.close_requested =
                 [&] {
                     ++closes;
                     // True prevents the close, so the window can still be found by its label and
                     // used by the rest of the test.
                     return true;
                 },
             .focus_changed = [&](bool f) { focus.push_back(f); },
             .files_dropped = [&](auto paths) { drops.push_back(std::move(paths)); }});

    desktop_test::request_close(w->widget());
    ASSERT_TRUE(pump_until([&] { return closes == 1; }));
    EXPECT_TRUE(desktop::find_window("main"));

    desktop::present_window(GTK_WINDOW(w->widget()));
    // The list starts empty, and back() may be called on it only once a change has arrived.
    EXPECT_TRUE(pump_until([&] { return !focus.empty() && focus.back(); }));

    // A drop from another program reaches the handler, not the page.
    desktop_test::TempDir dir;
    auto a = dir.path() / "one.txt";
    auto b = dir.path() / "two.txt";
    std::ofstream(a) << "1";
    std::ofstream(b) << "2";
    auto ready = dir.path() / "ready";
    desktop_test::Child source({QUENDAL_DRAG_SOURCE, ready.string(), "0", "0", desktop::file_url(a),
                                desktop::file_url(b)});
    // The ready file appears when the drag source can be used; pressing the button earlier could
    // miss it.
    ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(ready); }));
    desktop_test::pump_for(std::chrono::milliseconds(300));
    // The drag starts at 60,60, outside the window, and is dropped at 420,120, which is 120,120
    // within it. The steps and sleeps give both programs time to follow the pointer.
    EXPECT_EQ(desktop_test::xdotool(
                  {"mousemove", "60",      "60",  "mousedown", "1",   "sleep",     "0.2",
                   "mousemove", "90",      "90",  "sleep",     "0.2", "mousemove", "400",
                   "100",       "sleep",   "0.3", "mousemove", "420", "120",       "sleep",
                   "0.3",       "mouseup", "1",   "sleep",     "0.3"}),
              0);
    ASSERT_TRUE(pump_until([&] { return !drops.empty(); }));
    EXPECT_EQ(drops[0], (std::vector<std::filesystem::path>{a, b}));
    EXPECT_EQ(desktop_test::eval_js(w->view(), "seen.join(' ')"), "");
    // The page is still the program's own, so the dropped file was not opened in its place.
    EXPECT_EQ(desktop_test::eval_js(w->view(), "location.href"), "quendal://localhost/index.html");

    // The web view's menu: none on the page, and only its text actions in a field or on a
    // selection.
    struct MenuCase {
        WebKitHitTestResultContext context;
        bool shown;
        // The stock actions expected to remain, in menu order; not looked at when the menu is not
        // shown.
        std::vector<WebKitContextMenuAction> left;
    };
    // The context is a set of bits, and real hits combine them: document is 2 and link is 4, so a
    // link on the page is 6. The combination is an int in C++, hence the casts.
    const auto document = WEBKIT_HIT_TEST_RESULT_CONTEXT_DOCUMENT;
    const MenuCase cases[] = {
        {document, false, {}},
        {static_cast<WebKitHitTestResultContext>(document | WEBKIT_HIT_TEST_RESULT_CONTEXT_LINK),
         false,
         {}},
        {static_cast<WebKitHitTestResultContext>(document |
                                                 WEBKIT_HIT_TEST_RESULT_CONTEXT_EDITABLE),
         true,
         {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
          WEBKIT_CONTEXT_MENU_ACTION_PASTE}},
        {static_cast<WebKitHitTestResultContext>(document |
                                                 WEBKIT_HIT_TEST_RESULT_CONTEXT_SELECTION),
         true,
         {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
          WEBKIT_CONTEXT_MENU_ACTION_PASTE}},
    };
    // Each round offers the same seven actions, four for navigation and three for text, so what is
    // left depends on the context alone.
    for (const auto &c : cases) {
        WebKitContextMenu *menu = webkit_context_menu_new();
        for (auto action : {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,
                            WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, WEBKIT_CONTEXT_MENU_ACTION_STOP,
                            WEBKIT_CONTEXT_MENU_ACTION_RELOAD, WEBKIT_CONTEXT_MENU_ACTION_CUT,
                            WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE})
            webkit_context_menu_append(menu,
                                       webkit_context_menu_item_new_from_stock_action(action));
        // The context can be set only at construction, so it is given to g_object_new.
        auto *hit = WEBKIT_HIT_TEST_RESULT(
            g_object_new(WEBKIT_TYPE_HIT_TEST_RESULT, "context", c.context, nullptr));
        GdkEvent *click = gdk_event_new(GDK_BUTTON_PRESS);
        gboolean stopped = FALSE;
        // The handler's return value lands in stopped: TRUE means that no menu is shown, so shown
        // is its opposite. Emitting the signal by hand tests the handler without a real right
        // click.
        g_signal_emit_by_name(w->view(), "context-menu", menu, click, hit, &stopped);
        EXPECT_EQ(!stopped, c.shown) << c.context;
        if (c.shown) {
            std::vector<WebKitContextMenuAction> left;
            for (GList *i = webkit_context_menu_get_items(menu); i; i = i->next)
                left.push_back(webkit_context_menu_item_get_stock_action(
                    static_cast<WebKitContextMenuItem *>(i->data)));
            EXPECT_EQ(left, c.left) << c.context;
        }
        // The round made these three itself and releases them. The menu took over its items'
        // floating references when they were appended, so they go with it.
        gdk_event_free(click);
        g_object_unref(hit);
        g_object_unref(menu);
    }
    // The events object is still alive here and goes at the end of the test, after its window.
    desktop::destroy_window("main");
}

} // namespace
