// The window and the tray of the real start-up: closing hides to the tray (or iconifies without
// a tray host), the one-time notice through dunst, the tooltip, and "Quit quendal" ending a run
// of the program with status 0.
#include "app/shell/lib.h"
#include "app/state/state.h"
#include "app/testing/app_fixture.h"
#include "desktop/app.h"
#include "desktop/paths.h"
#include "desktop/tests/services/support/services_env.h"
#include "desktop/tests/services/support/sni_watcher.h"
#include "desktop/tray.h"
#include "desktop/window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
// After GTK: Xlib's macros clash with other names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef None
#undef Bool

#include <signal.h>

#include <fstream>
#include <iterator>

namespace {

using desktop_test::Child;
using desktop_test::SniItem;
using desktop_test::SniWatcher;
using nlohmann::json;
using namespace std::chrono_literals;

bool wait_for(const std::function<bool()> &done, std::chrono::milliseconds timeout = 30s) {
    return desktop::iterate_until(done, timeout);
}

std::string text_property(const SniItem &item, const char *name) {
    auto value = SniWatcher::property(item, name);
    if (!value)
        return "error: " + value.error();
    std::string text = g_variant_get_string(*value, nullptr);
    g_variant_unref(*value);
    return text;
}

// The item's picture as a host finds it: its IconName as a file's absolute path, or as a name in
// its IconThemePath. The RGBA pixels, rows from top to bottom.
std::expected<std::vector<std::uint8_t>, std::string> item_picture(const SniItem &item) {
    std::string name = text_property(item, "IconName");
    std::string folder = text_property(item, "IconThemePath");
    if (name.empty() || (!name.starts_with("/") && folder.empty()))
        return std::unexpected("IconName \"" + name + "\", IconThemePath \"" + folder + "\"");
    GError *error = nullptr;
    auto file = name.starts_with("/") ? std::filesystem::path(name)
                                      : std::filesystem::path(folder) / (name + ".png");
    GdkPixbuf *picture = gdk_pixbuf_new_from_file(file.c_str(), &error);
    if (!picture) {
        std::string why = error->message;
        g_error_free(error);
        return std::unexpected(file.string() + ": " + why);
    }
    std::vector<std::uint8_t> rgba;
    int width = gdk_pixbuf_get_width(picture), height = gdk_pixbuf_get_height(picture);
    if (gdk_pixbuf_get_has_alpha(picture) && gdk_pixbuf_get_n_channels(picture) == 4)
        for (int y = 0; y < height; ++y) {
            const guchar *row =
                gdk_pixbuf_get_pixels(picture) + y * gdk_pixbuf_get_rowstride(picture);
            rgba.insert(rgba.end(), row, row + width * 4);
        }
    g_object_unref(picture);
    return rgba;
}

// The notifications dunst has shown so far (summary and body), oldest first.
std::vector<std::pair<std::string, std::string>> dunst_history() {
    auto out = desktop_test::run_output({"dunstctl", "history"});
    if (!out)
        return {};
    auto j = json::parse(*out, nullptr, false);
    std::vector<std::pair<std::string, std::string>> shown;
    if (j.is_discarded())
        return shown;
    for (const auto &n : j["data"][0])
        shown.emplace_back(n["summary"]["data"], n["body"]["data"]);
    std::reverse(shown.begin(), shown.end());
    return shown;
}

// dunst on the test's bus, started once; its history holds what it was shown. Its process id.
pid_t start_dunst() {
    static Child *dunst = [] {
        static desktop_test::TempDir config;
        std::ofstream(config.path() / "dunstrc") << "[global]\n    markup = no\n";
        auto *child = new Child({"dunst", "-config", (config.path() / "dunstrc").string()});
        wait_for([] { return desktop_test::name_has_owner("org.freedesktop.Notifications"); });
        return child;
    }();
    return dunst->pid();
}

// The test's StatusNotifierWatcher with a host, made at the first call (the tray test checks
// the time before it first).
SniWatcher &watcher() {
    static SniWatcher *w = new SniWatcher(true);
    return *w;
}

std::size_t shown_count() {
    desktop_test::run_output({"dunstctl", "close-all"});
    desktop::iterate_until([] { return false; }, 200ms);
    return dunst_history().size();
}

const char *notice = "quendal keeps running in the tray; quit it from the tray menu.";

GtkWidget *main_widget() {
    desktop::Window *w = desktop::find_window("main");
    return w ? w->widget() : nullptr;
}

bool tray_notice_recorded(const std::filesystem::path &profile) {
    auto shown = state::read_tray_notice_shown(profile);
    return shown && *shown;
}

// Saves a picture of window "main" when QUENDAL_TEST_SCREENSHOT names a file.
void screenshot() {
    const char *to = std::getenv("QUENDAL_TEST_SCREENSHOT");
    if (!to || !main_widget())
        return;
    desktop::iterate_until([] { return false; }, 1500ms);
    GdkWindow *window = gtk_widget_get_window(main_widget());
    GdkPixbuf *picture = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window),
                                                    gdk_window_get_height(window));
    if (picture) {
        gdk_pixbuf_save(picture, to, "png", nullptr, nullptr);
        g_object_unref(picture);
    }
}

TEST(Tray, ClosingHidesToTheTrayOnceANoticeWasShown) {
    app_fixture::App &app = app_fixture::App::get();
    ASSERT_TRUE(app.started()) << app.failure();
    ASSERT_EQ(app.secret_service(), "");
    lib::Shell &shell = app.shell();
    ASSERT_TRUE(shell.state);
    // The real Secret Service let the account's store open.
    EXPECT_TRUE(shell.state->account->inner.client.has_value())
        << shell.state->account->inner.store_failure.value_or("");
    EXPECT_TRUE(std::filesystem::exists(shell.data_dir / "store.db"));
    start_dunst();
    screenshot();
    GtkWidget *window = main_widget();
    ASSERT_TRUE(window);
    std::size_t before = shown_count();

    // No tray host: closing only iconifies; no notice, nothing recorded.
    ASSERT_FALSE(shell.tray->shown());
    desktop_test::request_close(window);
    desktop::iterate_until([] { return false; }, 500ms);
    EXPECT_TRUE(gtk_widget_get_visible(window));
    EXPECT_FALSE(shell.state->tray_notice_shown.load());
    EXPECT_FALSE(tray_notice_recorded(shell.data_dir));

    // With a host: the window hides, the notice is shown once and remembered.
    auto item = watcher().wait_item();
    ASSERT_TRUE(item) << item.error();
    ASSERT_TRUE(wait_for([&] { return shell.tray->shown(); }));
    EXPECT_EQ(text_property(*item, "Id"), "main");
    EXPECT_EQ(text_property(*item, "Title"), "quendal");
    // The picture is the program's window icon.
    auto picture = item_picture(*item);
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(*picture, shell.config.icon_rgba);
    // The page's brand mark: the orange square with a light "q" (its stem right of the middle).
    auto pixel = [&](int x, int y) {
        const auto *p = picture->data() + (y * config::Config::icon_size + x) * 4;
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(pixel(5, 16), (std::vector<int>{0xdc, 0x5d, 0x00, 0xff}));
    EXPECT_EQ(pixel(19, 22), (std::vector<int>{0xfa, 0xfa, 0xfa, 0xff}));
    EXPECT_EQ(pixel(0, 0)[3], 0) << "the corners are clear";
    {
        const std::filesystem::path shots =
            std::filesystem::path(QUENDAL_BINARY_DIR) / "page-screenshots";
        std::filesystem::create_directories(shots);
        std::filesystem::copy_file(text_property(*item, "IconName"), shots / "tray-icon.png",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    EXPECT_EQ(text_property(*item, "Status"), "Active");
    auto menu = SniWatcher::menu(*item);
    ASSERT_TRUE(menu) << menu.error();
    ASSERT_EQ(menu->size(), 2u);
    EXPECT_EQ((*menu)[0].label, "Open quendal");
    EXPECT_EQ((*menu)[1].label, "Quit quendal");

    desktop_test::request_close(window);
    ASSERT_TRUE(wait_for([&] { return !gtk_widget_get_visible(window); }));
    EXPECT_TRUE(desktop::find_window("main"));
    ASSERT_TRUE(wait_for([&] { return shown_count() == before + 1; }, 20s));
    auto history = dunst_history();
    EXPECT_EQ(history.back(), std::make_pair(std::string("quendal"), std::string(notice)));
    EXPECT_TRUE(tray_notice_recorded(shell.data_dir));
    EXPECT_TRUE(wait_for([&] { return shell.state->notifications_available.load(); }));
    {
        std::lock_guard lock(shell.state->attachments_mutex);
        EXPECT_FALSE(shell.state->attachments.focused);
    }

    // "Open quendal" shows it again; so does a middle click. A second close shows no notice.
    ASSERT_TRUE(SniWatcher::click(*item, "Open quendal"));
    ASSERT_TRUE(wait_for([&] { return gtk_widget_get_visible(window); }));
    desktop_test::request_close(window);
    ASSERT_TRUE(wait_for([&] { return !gtk_widget_get_visible(window); }));
    auto middle = desktop_test::call(item->service, item->path, "org.kde.StatusNotifierItem",
                                     "SecondaryActivate", g_variant_new("(ii)", 0, 0));
    ASSERT_TRUE(middle) << middle.error();
    g_variant_unref(*middle);
    ASSERT_TRUE(wait_for([&] { return gtk_widget_get_visible(window); }));
    // A left click (the host's "Activate") shows it as well.
    desktop_test::request_close(window);
    ASSERT_TRUE(wait_for([&] { return !gtk_widget_get_visible(window); }));
    auto left = desktop_test::call(item->service, item->path, "org.kde.StatusNotifierItem",
                                   "Activate", g_variant_new("(ii)", 0, 0));
    ASSERT_TRUE(left) << left.error();
    g_variant_unref(*left);
    ASSERT_TRUE(wait_for([&] { return gtk_widget_get_visible(window); }));
    desktop::iterate_until([] { return false; }, 1s);
    EXPECT_EQ(shown_count(), before + 1);

    // The tooltip (the item's title) follows the unread count; losing the focus leaves it.
    shell.state->unread.fetch_add(1);
    commands::refresh_tray_tooltip(shell);
    ASSERT_TRUE(wait_for([&] { return text_property(*item, "Title") == "quendal — 1 unread"; }))
        << text_property(*item, "Title");
    shell.state->unread.fetch_add(2);
    commands::set_window_focused(shell, false);
    desktop::iterate_until([] { return false; }, 300ms);
    EXPECT_EQ(text_property(*item, "Title"), "quendal — 1 unread");
    commands::set_window_focused(shell, true);
    ASSERT_TRUE(wait_for([&] { return text_property(*item, "Title") == "quendal"; }))
        << text_property(*item, "Title");
    EXPECT_EQ(shell.state->unread.load(), 0u);
    // From a task, as the notification step does it.
    std::thread([&] {
        shell.state->unread.fetch_add(4);
        commands::refresh_tray_tooltip(shell);
    }).join();
    ASSERT_TRUE(wait_for([&] { return text_property(*item, "Title") == "quendal — 4 unread"; }));
    commands::set_window_focused(shell, true);
    ASSERT_TRUE(wait_for([&] { return text_property(*item, "Title") == "quendal"; }));
}

// ---- runs of the program itself ----

// The X window of process `pid` titled "quendal", found through _NET_WM_PID; 0 when none.
unsigned long find_x_window(Display *display, unsigned long from, long pid) {
    Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(display, from, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
        long found = count ? static_cast<long>(*reinterpret_cast<unsigned long *>(data)) : -1;
        XFree(data);
        char *name = nullptr;
        if (found == pid && XFetchName(display, from, &name) && name) {
            bool titled = std::string(name) == "quendal";
            XFree(name);
            if (titled)
                return from;
        }
    }
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    unsigned long result = 0;
    if (XQueryTree(display, from, &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n && !result; ++i)
            result = find_x_window(display, children[i], pid);
        if (children)
            XFree(children);
    }
    return result;
}

bool viewable(Display *display, unsigned long window) {
    XWindowAttributes attrs{};
    return XGetWindowAttributes(display, window, &attrs) && attrs.map_state == IsViewable;
}

void close_x_window(Display *display, unsigned long window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

// One run of quendal-app with its data in `data`; its tray item and X window once they are up.
struct Run {
    std::unique_ptr<Child> child;
    SniItem item;
    unsigned long window = 0;
};

std::expected<Run, std::string> start_program(SniWatcher &watcher, Display *display,
                                              const std::filesystem::path &data) {
    std::size_t items = watcher.items().size();
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    Run run;
    run.child = std::make_unique<Child>(std::vector<std::string>{QUENDAL_APP_BINARY});
    if (!wait_for([&] { return watcher.items().size() > items; }, 120s))
        return std::unexpected("the program's tray item did not appear");
    run.item = watcher.items().back();
    // The program asks the watcher whether a host is there once its item is registered.
    desktop::iterate_until([] { return false; }, 1s);
    if (!wait_for(
            [&] {
                run.window = find_x_window(display, DefaultRootWindow(display), run.child->pid());
                return run.window && viewable(display, run.window);
            },
            60s))
        return std::unexpected("the program's window did not appear");
    return run;
}

// Clicks "Quit quendal". The program ends at once, often before the menu's call is answered.
void quit(Run &run) {
    auto clicked = SniWatcher::click(run.item, "Quit quendal");
    if (!clicked) {
        EXPECT_NE(clicked.error().find("NoReply"), std::string::npos) << clicked.error();
    }
}

TEST(ProgramRun, HidesToTheTrayAndQuitsFromItsMenu) {
    app_fixture::App &app = app_fixture::App::get();
    ASSERT_TRUE(app.started()) << app.failure();
    pid_t dunst = start_dunst();
    // This process's own item first, so that the program's is the next one.
    ASSERT_TRUE(watcher().wait_item());
    Display *display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    std::unique_ptr<Display, int (*)(Display *)> closed(display, XCloseDisplay);
    std::string saved_data = std::getenv("XDG_DATA_HOME");
    desktop_test::TempDir data;
    auto profile = data.path() / desktop::app_identifier;

    // First run: closing hides the window, the process lives on, one notice, remembered.
    std::size_t before = shown_count();
    auto first = start_program(watcher(), display, data.path());
    ASSERT_TRUE(first) << first.error();
    // The program's item shows its window icon, with its tooltip as the title.
    auto picture = item_picture(first->item);
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(*picture, app.shell().config.icon_rgba);
    EXPECT_EQ(text_property(first->item, "Title"), "quendal");
    close_x_window(display, first->window);
    ASSERT_TRUE(wait_for([&] { return !viewable(display, first->window); }));
    ASSERT_TRUE(wait_for([&] { return shown_count() == before + 1; }, 20s));
    EXPECT_EQ(first->child->wait(0ms), -1) << "the program ended";
    EXPECT_TRUE(tray_notice_recorded(profile));
    quit(*first);
    EXPECT_EQ(first->child->wait(30s), 0);

    // Second run of the same data folder: no notice.
    auto second = start_program(watcher(), display, data.path());
    ASSERT_TRUE(second) << second.error();
    close_x_window(display, second->window);
    ASSERT_TRUE(wait_for([&] { return !viewable(display, second->window); }));
    desktop::iterate_until([] { return false; }, 1500ms);
    EXPECT_EQ(shown_count(), before + 1);
    quit(*second);
    EXPECT_EQ(second->child->wait(30s), 0);

    // A run whose notice task is still waiting for a stopped notification server: quitting
    // ends it with 0 all the same.
    desktop_test::TempDir other;
    auto third = start_program(watcher(), display, other.path());
    ASSERT_TRUE(third) << third.error();
    kill(dunst, SIGSTOP);
    close_x_window(display, third->window);
    ASSERT_TRUE(wait_for([&] { return !viewable(display, third->window); }));
    desktop::iterate_until([] { return false; }, 500ms);
    quit(*third);
    int status = third->child->wait(30s);
    kill(dunst, SIGCONT);
    EXPECT_EQ(status, 0);

    setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
}

TEST(ProgramRun, ASecondStartShowsTheFirstWindowAndEnds) {
    app_fixture::App &app = app_fixture::App::get();
    ASSERT_TRUE(app.started()) << app.failure();
    start_dunst();
    ASSERT_TRUE(watcher().wait_item());
    Display *display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    std::unique_ptr<Display, int (*)(Display *)> closed(display, XCloseDisplay);
    std::string saved_data = std::getenv("XDG_DATA_HOME");
    desktop_test::TempDir data;

    auto first = start_program(watcher(), display, data.path());
    ASSERT_TRUE(first) << first.error();
    close_x_window(display, first->window);
    ASSERT_TRUE(wait_for([&] { return !viewable(display, first->window); }));

    // The second start makes no window and no tray item of its own, and ends with 0 once the
    // first has shown its window again.
    std::size_t items = watcher().items().size();
    Child second({QUENDAL_APP_BINARY});
    EXPECT_EQ(second.wait(120s), 0);
    EXPECT_TRUE(wait_for([&] { return viewable(display, first->window); }));
    EXPECT_EQ(find_x_window(display, DefaultRootWindow(display), second.pid()), 0u);
    EXPECT_EQ(watcher().items().size(), items);
    EXPECT_EQ(first->child->wait(0ms), -1) << "the first run ended";

    // A run killed outright leaves its lock and socket files; the next start opens normally.
    ASSERT_EQ(kill(first->child->pid(), SIGKILL), 0);
    EXPECT_NE(first->child->wait(30s), -1);
    auto profile = data.path() / desktop::app_identifier;
    EXPECT_TRUE(std::filesystem::exists(profile / "instance.sock"));
    auto third = start_program(watcher(), display, data.path());
    ASSERT_TRUE(third) << third.error();
    // And it is the profile's holder now: a further start is handed to it.
    close_x_window(display, third->window);
    ASSERT_TRUE(wait_for([&] { return !viewable(display, third->window); }));
    Child fourth({QUENDAL_APP_BINARY});
    EXPECT_EQ(fourth.wait(120s), 0);
    EXPECT_TRUE(wait_for([&] { return viewable(display, third->window); }));
    quit(*third);
    EXPECT_EQ(third->child->wait(30s), 0);

    setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
}

} // namespace
