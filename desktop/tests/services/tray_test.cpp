/*
 * Puts a real tray icon on the test's session bus and checks both directions: what a host reads
 * from the item, and which menu id comes back through the callback given to create. Replies and
 * signals arrive through the main context, so a later effect is awaited with pump_until, while
 * pump_for leaves time for something that must not happen. The fixture's folder is the parent of
 * the icon folder, and its list collects the chosen ids in order of arrival.
 */
#include "desktop/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "desktop/tests/services/support/services_env.h"
#include "desktop/tests/services/support/sni_watcher.h"

namespace {

using desktop_test::pump_until;
using desktop_test::SniWatcher;

// Encodes a 16 by 16 picture of one colour as PNG. The same pixels give the same bytes on a second
// call, which lets a test compare the icon file with a fresh result.
std::vector<std::uint8_t> png() {
    GdkPixbuf *pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
    // The value is read as red, green, blue, alpha: 0x33, 0x66, 0xcc and 0xff, so the picture is
    // fully opaque.
    gdk_pixbuf_fill(pixbuf, 0x3366ccff);
    gchar *buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
    // PNG data holds zero bytes, so the length comes from size; the copy is made before g_free
    // releases the buffer.
    std::vector<std::uint8_t> out(buffer, buffer + size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return out;
}

// A valid set of options from which the refusal cases break one field at a time. Middle and left
// click both map to "open", and the icon folder is made below dir, where the tests can look at it.
desktop::TrayOptions options(desktop_test::TempDir &dir) {
    return {.id = "main",
            .title = "quendal",
            .items = {{"open", "Open quendal"}, {"quit", "Quit quendal"}},
            .secondary_item = "open",
            .activate_item = "open",
            .icon_png = png(),
            .icon_parent = dir.path()};
}

// An error comes back as text, so a failed read shows its reason in the comparison, and inside
// pump_until it just counts as not equal yet. The property must be of a string type.
std::string text_property(const desktop_test::SniItem &item, const char *name) {
    auto value = SniWatcher::property(item, name);
    if (!value)
        return "error: " + value.error();
    // The characters belong to the variant, so they are copied before the unref.
    std::string text = g_variant_get_string(*value, nullptr);
    g_variant_unref(*value);
    return text;
}

class TrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!desktop_test::gtk_ready())
            GTEST_SKIP() << desktop_test::no_display;
    }
    desktop_test::TempDir dir;
    std::vector<std::string> chosen;
};

// The item as the host reads it, its menu clicked over D-Bus, the title, and a middle click.
TEST_F(TrayTest, HostReadsAndClicksTheItem) {
    // The watcher is there before the tray is made, so the item has somewhere to register from the
    // start.
    SniWatcher watcher;
    // The id arrives as a string_view; emplace_back stores a string of its own that stays valid
    // after the callback returns.
    auto tray =
        desktop::Tray::create(options(dir), [&](std::string_view id) { chosen.emplace_back(id); });
    ASSERT_TRUE(tray) << tray.error().text();
    auto item = watcher.wait_item();
    ASSERT_TRUE(item) << item.error();
    ASSERT_TRUE(pump_until([&] { return (*tray)->shown(); }));

    EXPECT_EQ(text_property(*item, "Id"), "main");
    EXPECT_EQ(text_property(*item, "Title"), "quendal");
    EXPECT_EQ(text_property(*item, "Status"), "Active");

    // The picture is a PNG in a folder of its own that only the user can open, named by its
    // absolute path (no icon-theme path, which the library's fallback mishandles).
    std::filesystem::path icon = text_property(*item, "IconName");
    auto folder = icon.parent_path();
    EXPECT_EQ(folder, (*tray)->icon_folder());
    EXPECT_EQ(folder.parent_path(), dir.path());
    EXPECT_EQ(text_property(*item, "IconThemePath"), "");
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits: 040700 & 0777 is 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ifstream in(icon, std::ios::binary);
    std::vector<std::uint8_t> written((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(written, png());

    auto menu = SniWatcher::menu(*item);
    ASSERT_TRUE(menu) << menu.error();
    ASSERT_EQ(menu->size(), 2u);
    EXPECT_EQ((*menu)[0].label, "Open quendal");
    EXPECT_EQ((*menu)[1].label, "Quit quendal");

    // The second entry is clicked first, so ids handed out merely in menu order would fail here.
    ASSERT_TRUE(SniWatcher::click(*item, "Quit quendal"));
    ASSERT_TRUE(pump_until([&] { return chosen.size() == 1; }));
    EXPECT_EQ(chosen[0], "quit");
    ASSERT_TRUE(SniWatcher::click(*item, "Open quendal"));
    ASSERT_TRUE(pump_until([&] { return chosen.size() == 2; }));
    EXPECT_EQ(chosen[1], "open");

    (*tray)->set_title("quendal — 1 unread");
    EXPECT_TRUE(pump_until([&] { return text_property(*item, "Title") == "quendal — 1 unread"; }));

    // The two integers are the pointer's x and y. The expected answer, "open", comes from
    // secondary_item, not from the position.
    auto middle = desktop_test::call(item->service, item->path, "org.kde.StatusNotifierItem",
                                     "SecondaryActivate", g_variant_new("(ii)", 0, 0));
    ASSERT_TRUE(middle) << middle.error();
    g_variant_unref(*middle);
    ASSERT_TRUE(pump_until([&] { return chosen.size() == 3; }));
    EXPECT_EQ(chosen[2], "open");

    // A left click: the host asks the item to activate, which the tray answers itself.
    auto left = desktop_test::call(item->service, item->path, "org.kde.StatusNotifierItem",
                                   "Activate", g_variant_new("(ii)", 10, 20));
    ASSERT_TRUE(left) << left.error();
    g_variant_unref(*left);
    ASSERT_TRUE(pump_until([&] { return chosen.size() == 4; }));
    EXPECT_EQ(chosen[3], "open");

    // The path is copied out first, because the tray can't be asked once reset has destroyed it.
    auto removed = (*tray)->icon_folder();
    tray->reset();
    EXPECT_FALSE(std::filesystem::exists(removed));
}

// With no watcher nobody shows the item; a watcher that comes later and has a host does.
TEST_F(TrayTest, ShownOnlyWithAWatcherThatHasAHost) {
    auto tray = desktop::Tray::create(options(dir), [](std::string_view) {});
    ASSERT_TRUE(tray) << tray.error().text();
    std::vector<bool> changes;
    (*tray)->on_shown_changed([&](bool shown) { changes.push_back(shown); });
    desktop_test::pump_for(std::chrono::milliseconds(500));
    EXPECT_FALSE((*tray)->shown());
    // The handler was set after create, so an empty list says that nothing was reported from then
    // on, not even the initial false.
    EXPECT_TRUE(changes.empty());

    {
        // The watcher lives for this block alone; its end makes shown fall back to false, and the
        // list then holds exactly one change each way.
        SniWatcher watcher;
        ASSERT_TRUE(pump_until([&] { return (*tray)->shown(); }));
        EXPECT_EQ(changes, std::vector<bool>{true});
    }
    ASSERT_TRUE(pump_until([&] { return !(*tray)->shown(); }));
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

// The item does register, as wait_item proves, yet shown stays false: registration alone is not
// enough without a host.
TEST_F(TrayTest, AWatcherWithoutAHostShowsNothing) {
    SniWatcher watcher(/*host=*/false);
    auto tray = desktop::Tray::create(options(dir), [](std::string_view) {});
    ASSERT_TRUE(tray) << tray.error().text();
    ASSERT_TRUE(watcher.wait_item());
    desktop_test::pump_for(std::chrono::milliseconds(300));
    EXPECT_FALSE((*tray)->shown());
}

TEST_F(TrayTest, BadOptionsAreRefused) {
    struct Case {
        void (*change)(desktop::TrayOptions &);
        const char *text;
    } cases[] = {
        {[](auto &o) { o.id = ""; }, "the tray icon could not be made: the tray id is empty"},
        {[](auto &o) { o.id = "a/b"; },
         "the tray icon could not be made: the tray id may hold only letters, digits, '-' and '_'"},
        {[](auto &o) { o.items[1].id = "open"; },
         "the tray icon could not be made: the menu item id open is used twice"},
        {[](auto &o) { o.items[0].id = ""; },
         "the tray icon could not be made: a menu item has an empty id"},
        {[](auto &o) { o.secondary_item = "show"; },
         "the tray icon could not be made: the middle-click item show is not in the menu"},
        {[](auto &o) { o.activate_item = "show"; },
         "the tray icon could not be made: the left-click item show is not in the menu"},
    };
    // A fresh copy of the valid options per case keeps one case's change from causing the next
    // one's error. The lambdas capture nothing, so they convert to the plain function pointers of
    // the table.
    for (const auto &c : cases) {
        auto o = options(dir);
        c.change(o);
        auto tray = desktop::Tray::create(o, [](std::string_view) {});
        ASSERT_FALSE(tray);
        EXPECT_EQ(tray.error().text(), c.text);
    }
    // Nothing was left behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

} // namespace
