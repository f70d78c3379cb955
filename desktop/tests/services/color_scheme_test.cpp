/*
 * Checks that a ColorScheme carries the desktop's dark or light preference into a real web page.
 * Each case writes its GTK settings and sets up its portal first, then calls start() for the
 * session bus and GTK, and only then makes a Page and a ColorScheme. Page reads the media query
 * back by running JavaScript in the view, and each wait pumps the main loop on the test's own
 * thread, so a change can travel from portal to page while the test waits. A case skips when there
 * is no display or when another case has already used the process.
 */
#include "desktop/color_scheme.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <fstream>

#include "desktop/tests/services/support/portal.h"
#include "desktop/tests/services/support/services_env.h"

namespace {

using desktop_test::pump_until;

// A page in a real web view that records each change of prefers-color-scheme.
class Page {
public:
    Page() {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show_all(window_);
        webkit_web_view_load_html(
            view_,
            "<!doctype html><script>window.changes = [];"
            "matchMedia('(prefers-color-scheme: dark)').addEventListener('change',"
            " e => changes.push(e.matches ? 'dark' : 'light'));</script><p>page</p>",
            "about:blank");
        // The script has to have run before a test changes the scheme, or the first change would
        // be missing from window.changes.
        pump_until([&] { return !webkit_web_view_is_loading(view_); });
    }
    ~Page() { gtk_widget_destroy(window_); }

    // Makes the asynchronous call blocking: the callback fills result through its pointer, and an
    // empty optional means no answer yet. A script error comes back as text beginning "error: ",
    // so it fails a comparison instead of passing for a value.
    std::string eval(const char *script) {
        std::optional<std::string> result;
        webkit_web_view_evaluate_javascript(
            view_, script, -1, nullptr, nullptr, nullptr,
            [](GObject *view, GAsyncResult *res, gpointer data) {
                auto *out = static_cast<std::optional<std::string> *>(data);
                GError *error = nullptr;
                JSCValue *value =
                    webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &error);
                if (!value) {
                    *out = std::string("error: ") + error->message;
                    g_error_free(error);
                    return;
                }
                char *text = jsc_value_to_string(value);
                *out = text;
                g_free(text);
                g_object_unref(value);
            },
            &result);
        pump_until([&] { return result.has_value(); });
        return result.value_or("no answer");
    }
    std::string scheme() {
        return eval("matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light'");
    }
    // Asks the page afresh on each turn until the text matches or ten seconds pass, since the page
    // follows a change with some delay.
    bool shows(const char *scheme) {
        return pump_until([&] { return this->scheme() == scheme; }, std::chrono::seconds(10));
    }

private:
    GtkWidget *window_;
    WebKitWebView *view_;
};

// GTK reads its settings file once per process.
bool claim_process() {
    static bool claimed = false;
    if (claimed)
        return false;
    claimed = true;
    return true;
}

class ColorSchemeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!claim_process())
            GTEST_SKIP() << "this case needs a process of its own (ctest runs each case alone)";
        // Set before start(), because GLib looks up the config folder once and keeps the result.
        setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    }
    // GTK's own setting, as the user's settings file gives it.
    void gtk_prefers_dark() {
        std::filesystem::create_directories(dir.path() / "gtk-3.0");
        std::ofstream(dir.path() / "gtk-3.0" / "settings.ini")
            << "[Settings]\ngtk-application-prefer-dark-theme=1\n";
    }
    bool start() {
        desktop_test::session_bus();
        return desktop_test::gtk_ready();
    }
    desktop_test::TempDir dir;
};

TEST_F(ColorSchemeTest, ThePortalsDarkReachesThePageAndAChangeAtOnce) {
    desktop_test::Portal portal(1);
    if (!start())
        GTEST_SKIP() << desktop_test::no_display;
    Page page;
    // The portal already says dark here, so a light page shows that the later dark comes through
    // ColorScheme.
    EXPECT_EQ(page.scheme(), "light");
    desktop::ColorScheme scheme;
    std::vector<bool> changes;
    scheme.on_change([&](bool dark) { changes.push_back(dark); });
    ASSERT_TRUE(page.shows("dark"));
    EXPECT_TRUE(scheme.dark());

    portal.set(2);
    ASSERT_TRUE(page.shows("light"));
    EXPECT_FALSE(scheme.dark());
    portal.set(1);
    ASSERT_TRUE(page.shows("dark"));
    // The portal's starting value counts as a change too: 1, 2, 1 give true, false, true.
    EXPECT_EQ(changes, (std::vector<bool>{true, false, true}));
    // The page's own change events, in order (they may trail the media query a little).
    EXPECT_TRUE(pump_until([&] { return page.eval("changes.join(' ')") == "dark light dark"; }))
        << page.eval("changes.join(' ')");
}

TEST_F(ColorSchemeTest, WithoutAPortalGtksOwnSettingHolds) {
    gtk_prefers_dark();
    if (!start())
        GTEST_SKIP() << desktop_test::no_display;
    // The scheme comes before the page here, the reverse of the case above, so a page opened later
    // must pick it up too.
    desktop::ColorScheme scheme;
    Page page;
    EXPECT_TRUE(scheme.dark());
    EXPECT_TRUE(page.shows("dark"));
}

// The portal's light wins over GTK's dark; its "no preference" gives GTK's back.
TEST_F(ColorSchemeTest, ThePortalOverridesGtkUnlessItHasNoPreference) {
    gtk_prefers_dark();
    desktop_test::Portal portal(2);
    if (!start())
        GTEST_SKIP() << desktop_test::no_display;
    Page page;
    auto scheme = std::make_unique<desktop::ColorScheme>();
    ASSERT_TRUE(pump_until([&] { return !scheme->dark(); }));
    EXPECT_TRUE(page.shows("light"));
    portal.set(0);
    EXPECT_TRUE(page.shows("dark"));
    // Back to light first, so that the dark after the reset can only come from GTK's restored
    // setting.
    portal.set(2);
    EXPECT_TRUE(page.shows("light"));
    // Ending the following gives GTK its own setting back.
    scheme.reset();
    EXPECT_TRUE(page.shows("dark"));
}

} // namespace
