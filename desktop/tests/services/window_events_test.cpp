/*
 * Drives a real GTK window holding a web view with real pointer input and close requests, and
 * checks what WindowEvents passes to its three handlers. The handlers write into the fixture's
 * counters and lists, which the tests poll while the main loop runs. A drag comes from a separate
 * child process, and the page keeps its own record of drag events so that a test can tell whether
 * one got through to it. The last tests cover hiding, showing and presenting, and a window that is
 * destroyed before its WindowEvents.
 */
#include "desktop/window_events.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>

#include "desktop/dialogs.h"
#include "desktop/tests/services/support/services_env.h"

namespace {

using desktop_test::Child;
using desktop_test::pump_until;

void xdotool(const std::vector<std::string> &args) {
    EXPECT_EQ(desktop_test::xdotool(args), 0);
}

void request_close(GtkWidget *window) {
    desktop_test::request_close(window);
}

class WindowEventsTest : public ::testing::Test {
protected:
    // GTK opens its display when it is initialised, so the private display has to be set up first.
    // The WebKit variable likewise has to be in the environment before the web view is created.
    void SetUp() override {
        desktop_test::private_display();
        if (!desktop_test::gtk_ready())
            GTEST_SKIP() << desktop_test::no_display;
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // With no frame and a set position the window covers x 300 to 599 and y 0 to 299, so the
        // drag tests can use constant screen coordinates.
        gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
        gtk_window_set_default_size(GTK_WINDOW(window), 300, 300);
        gtk_window_move(GTK_WINDOW(window), 300, 0);
        view = WEBKIT_WEB_VIEW(webkit_web_view_new());
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        // The page records what reaches it of a drag.
        webkit_web_view_load_html(
            view,
            "<!doctype html><body style='margin:0;height:100vh'><script>window.seen = [];"
            "for (const t of ['dragenter', 'dragover', 'drop'])"
            " document.addEventListener(t, e => { seen.push(t); e.preventDefault(); });"
            "</script></body>",
            "about:blank");
        // The handlers are connected before the window is shown, so the first focus change is
        // recorded too.
        events = std::make_unique<desktop::WindowEvents>(
            GTK_WINDOW(window), GTK_WIDGET(view),
            desktop::WindowHandlers{
                .close_requested =
                    [this] {
                        ++closes;
                        // True keeps the window open; a test sets prevent_close to false to let
                        // the close go through.
                        return prevent_close;
                    },
                .focus_changed = [this](bool f) { focus.push_back(f); },
                .files_dropped = [this](auto paths) { drops.push_back(std::move(paths)); },
            });
        gtk_widget_show_all(window);
        // Waiting for the load matters as well as the mapping: the page's seen list exists once
        // its script has run, and page_seen reads it.
        ASSERT_TRUE(pump_until(
            [&] { return gtk_widget_get_mapped(window) && !webkit_web_view_is_loading(view); }));
    }
    // The events object goes before the window it watches. This also runs after a skip in SetUp,
    // when both are still null, and after a test that destroyed the window and cleared the
    // pointer.
    void TearDown() override {
        events.reset();
        if (window)
            gtk_widget_destroy(window);
    }

    // The Set removes repeats, as dragover fires many times in one drag: enter, over, over, drop
    // gives "dragenter dragover drop". An empty string means the page saw nothing.
    std::string page_seen() { return desktop_test::eval_js(view, "[...new Set(seen)].join(' ')"); }

    GtkWidget *window = nullptr;
    WebKitWebView *view = nullptr;
    std::unique_ptr<desktop::WindowEvents> events;
    bool prevent_close = true;
    int closes = 0;
    std::vector<bool> focus;
    std::vector<std::vector<std::filesystem::path>> drops;
};

// A real drag from another program: over the window and away gives nothing; dropping two
// files gives both paths, and the page never sees the drag.
TEST_F(WindowEventsTest, ADropOfTwoFilesGivesBothPathsAndDraggingOverGivesNothing) {
    desktop_test::TempDir dir;
    auto a = dir.path() / "a.txt";
    // In a file URL the spaces become %20 and the ü becomes %C3%BC, so this path comes back right
    // only when encoding and decoding agree.
    auto b = dir.path() / "b c ü.pdf";
    std::ofstream(a) << "a";
    std::ofstream(b) << "b";
    auto ready = dir.path() / "ready";
    // The third address is not a file; the check for exactly a and b below shows that it is left
    // out of the drop.
    Child source({QUENDAL_DRAG_SOURCE, ready.string(), "0", "0", desktop::file_url(a),
                  desktop::file_url(b), "https://example.com/not-a-file"});
    ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(ready); }));
    desktop_test::pump_for(std::chrono::milliseconds(300));

    // Over the window, then away to empty screen and let go there.
    xdotool({"mousemove", "60",        "60",      "mousedown", "1",         "sleep",
             "0.2",       "mousemove", "90",      "90",        "sleep",     "0.2",
             "mousemove", "400",       "100",     "sleep",     "0.3",       "mousemove",
             "420",       "120",       "sleep",   "0.3",       "mousemove", "900",
             "600",       "sleep",     "0.3",     "mousemove", "910",       "610",
             "sleep",     "0.3",       "mouseup", "1",         "sleep",     "0.3"});
    // The pointer passed 400,100 and 420,120, inside the window, and was released at 910,610,
    // outside it. The pause gives a wrongly reported drop time to arrive.
    desktop_test::pump_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(drops.empty());

    // The press at 60,60 is left of the window, and the 30-pixel move to 90,90 is far enough for
    // GTK to count it as a drag. The release at 420,120 is at 120,120 within the window.
    xdotool({"mousemove", "60",      "60",  "mousedown", "1",   "sleep",     "0.2",
             "mousemove", "90",      "90",  "sleep",     "0.2", "mousemove", "400",
             "100",       "sleep",   "0.3", "mousemove", "420", "120",       "sleep",
             "0.3",       "mouseup", "1",   "sleep",     "0.3"});
    ASSERT_TRUE(pump_until([&] { return !drops.empty(); }));
    // Time for a second report of the same drop, which the size check would then catch.
    desktop_test::pump_for(std::chrono::milliseconds(300));
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0], (std::vector<std::filesystem::path>{a, b}));
    EXPECT_EQ(page_seen(), "");
    // A web view that handled the drop itself could have navigated to the file; the address shows
    // that it stayed.
    EXPECT_STREQ(webkit_web_view_get_uri(view), "about:blank");
}

TEST_F(WindowEventsTest, CloseIsPreventedAndReported) {
    request_close(window);
    ASSERT_TRUE(pump_until([&] { return closes == 1; }));
    // The count shows that the request arrived; the extra wait shows that the window outlasts it.
    desktop_test::pump_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(gtk_widget_get_visible(window));

    // Not prevented, the window goes.
    prevent_close = false;
    bool destroyed = false;
    // The plus turns the lambda into a function pointer that G_CALLBACK can cast. The flag is on
    // the stack, so the window has to be gone before the test returns.
    g_signal_connect(window, "destroy",
                     G_CALLBACK(+[](GtkWidget *, gpointer d) { *static_cast<bool *>(d) = true; }),
                     &destroyed);
    request_close(window);
    ASSERT_TRUE(pump_until([&] { return destroyed; }));
    EXPECT_EQ(closes, 2);
    // The window is already destroyed; null keeps TearDown from destroying it again.
    window = nullptr;
}

TEST_F(WindowEventsTest, FocusChangesAreReported) {
    GtkWidget *other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_move(GTK_WINDOW(other), 0, 400);
    gtk_widget_show(other);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(other); }));

    desktop::present_window(GTK_WINDOW(window));
    // The empty check comes first because back() on an empty vector is undefined. The later waits
    // can do without it, as the list doesn't shrink.
    ASSERT_TRUE(pump_until([&] { return !focus.empty() && focus.back(); }));
    desktop::present_window(GTK_WINDOW(other));
    ASSERT_TRUE(pump_until([&] { return !focus.back(); }));
    desktop::present_window(GTK_WINDOW(window));
    ASSERT_TRUE(pump_until([&] { return focus.back(); }));
    // Comparing the whole list also catches repeats, such as true, true, false, true.
    EXPECT_EQ(focus, (std::vector<bool>{true, false, true}));
    gtk_widget_destroy(other);
}

TEST_F(WindowEventsTest, HideShowAndPresent) {
    desktop::hide_window(GTK_WINDOW(window));
    ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_mapped(window); }));
    EXPECT_FALSE(gdk_window_is_visible(gtk_widget_get_window(window)));
    desktop::show_window(GTK_WINDOW(window));
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window); }));
    // Hidden once more, so that present_window has to both map the window and make it active.
    desktop::hide_window(GTK_WINDOW(window));
    ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_mapped(window); }));
    desktop::present_window(GTK_WINDOW(window));
    ASSERT_TRUE(pump_until(
        [&] { return gtk_widget_get_mapped(window) && gtk_window_is_active(GTK_WINDOW(window)); }));
    // Without a window manager nobody minimises; the request itself must not disturb anything.
    desktop::iconify_window(GTK_WINDOW(window));
    desktop_test::pump_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(gtk_widget_get_visible(window));
}

// The events stop with the window; the watcher may outlive it.
TEST_F(WindowEventsTest, TheWindowMayGoFirst) {
    gtk_widget_destroy(window);
    window = nullptr;
    desktop_test::pump_for(std::chrono::milliseconds(100));
    // The handlers' owner is destroyed after its window here; TearDown's second reset then finds
    // an empty pointer and does nothing.
    events.reset();
}

} // namespace
