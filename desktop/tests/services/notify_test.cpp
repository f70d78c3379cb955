/*
 * Sends notifications through Notifier to a real dunst server and reads back what the server
 * received. Each case starts dunst itself, when it wants one, and waits until the notification
 * name has an owner on the bus; show() is then called from a worker thread while the main thread
 * is blocked in join. Afterwards dunst_history() closes what is on display and turns dunst's JSON
 * history into a list, oldest first, to compare with what was sent. The action case also has dunst
 * invoke an action, as a click would.
 */
#include "desktop/notify.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <thread>

#include "desktop/tests/services/support/services_env.h"

namespace {

using desktop_test::Child;
using desktop_test::run_output;

struct Shown {
    std::string summary, body, appname;
};

// What dunst has shown, oldest first: every notification is closed, then read from its history.
std::vector<Shown> dunst_history() {
    // Only closed notifications are in the history, so the ones on display are closed first and
    // dunst gets a moment to move them.
    run_output({"dunstctl", "close-all"});
    desktop_test::pump_for(std::chrono::milliseconds(200));
    auto out = run_output({"dunstctl", "history"});
    // A failed command is recorded as a test failure and gives an empty list, so the size checks
    // in the callers stop the case before they index it.
    if (!out) {
        ADD_FAILURE() << out.error();
        return {};
    }
    auto json = nlohmann::json::parse(*out);
    std::vector<Shown> shown;
    // The notifications sit in the first inner array of data, and each field wraps its value in a
    // data member of its own. They come newest first, hence the reversal below.
    for (const auto &n : json["data"][0])
        shown.push_back({n["summary"]["data"], n["body"]["data"], n["appname"]["data"]});
    std::reverse(shown.begin(), shown.end());
    return shown;
}

class NotifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!desktop_test::gtk_ready())
            GTEST_SKIP() << desktop_test::no_display;
        auto rc = config.path() / "dunstrc";
        // With markup off dunst keeps the text as it came, so <b> and & can be compared character
        // for character.
        std::ofstream(rc) << "[global]\n    markup = no\n";
    }
    std::unique_ptr<Child> start_dunst() {
        auto dunst = std::make_unique<Child>(
            std::vector<std::string>{"dunst", "-config", (config.path() / "dunstrc").string()});
        // The process runs before it is ready; showing a notification before it owns the name
        // would fail for lack of a server.
        EXPECT_TRUE(desktop_test::pump_until(
            [] { return desktop_test::name_has_owner("org.freedesktop.Notifications"); }));
        return dunst;
    }
    // Shows from a worker thread while the main thread runs no loop at all.
    static std::expected<void, desktop::NotifyError>
    show_off_main(desktop::Notifier &notifier, std::string title, std::string body) {
        std::expected<void, desktop::NotifyError> result;
        std::thread worker([&] { result = notifier.show(title, body); });
        // Blocking here is the point: show() must finish without any help from the main loop. It
        // also means that result is written before it is read.
        worker.join();
        return result;
    }
    desktop_test::TempDir config;
};

TEST_F(NotifyTest, ReachesTheServerWithItsTitleAndBody) {
    auto dunst = start_dunst();
    desktop::Notifier notifier("quendal");
    const std::string body = "quendal keeps running in the tray; quit it from the tray menu.";
    auto shown = show_off_main(notifier, "quendal", body);
    ASSERT_TRUE(shown) << shown.error().text();
    // Texts go as given: markup-like characters and other scripts are not touched.
    shown = show_off_main(notifier, "Ada — Room <b>", "x < y & \"z\" ünïcode");
    ASSERT_TRUE(shown) << shown.error().text();

    auto history = dunst_history();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].summary, "quendal");
    EXPECT_EQ(history[0].body, body);
    EXPECT_EQ(history[0].appname, "quendal");
    EXPECT_EQ(history[1].summary, "Ada — Room <b>");
    EXPECT_EQ(history[1].body, "x < y & \"z\" ünïcode");
}

TEST_F(NotifyTest, WithoutAServerTheFailureComesBackThenAServerThatComesLaterWorks) {
    // The failure below means something only if no server is left on the bus, from another case
    // for example.
    ASSERT_FALSE(desktop_test::name_has_owner("org.freedesktop.Notifications"));
    desktop::Notifier notifier("quendal");
    auto failed = show_off_main(notifier, "quendal", "nobody sees this");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, desktop::NotifyError::Kind::no_server);
    EXPECT_TRUE(failed.error().text().starts_with("the notification could not be shown: "))
        << failed.error().text();

    auto dunst = start_dunst();
    // The same Notifier is used as for the failure, so an earlier no_server must not stick to it.
    auto shown = show_off_main(notifier, "quendal", "now it shows");
    ASSERT_TRUE(shown) << shown.error().text();
    auto history = dunst_history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].body, "now it shows");
}

TEST_F(NotifyTest, AClickOnANotificationWithAnActionRunsItOnce) {
    auto dunst = start_dunst();
    desktop::Notifier notifier("quendal");
    std::atomic<int> opened{0};
    std::expected<void, desktop::NotifyError> shown;
    // Written out here because show_off_main takes no action.
    std::thread worker([&] {
        shown = notifier.show("quendal", "a suspicious message in # Plans stopped Helper",
                              [&] { opened.fetch_add(1); });
    });
    worker.join();
    ASSERT_TRUE(shown) << shown.error().text();
    // The action goes to a notification on display, so this one has to be up first; as the only
    // one sent so far, it makes the count 1.
    ASSERT_TRUE(desktop_test::pump_until([] {
        auto count = run_output({"dunstctl", "count", "displayed"});
        return count && count->find('1') != std::string::npos;
    }));
    // dunst's default action of the notification on top: what a click on it does.
    ASSERT_TRUE(run_output({"dunstctl", "action", "0"}));
    EXPECT_TRUE(desktop_test::pump_until([&] { return opened.load() == 1; }));
    // A notification without one shows as before.
    shown = show_off_main(notifier, "quendal", "nothing to open");
    ASSERT_TRUE(shown) << shown.error().text();
    auto history = dunst_history();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[1].body, "nothing to open");
    // Still 1 after dunst_history() has closed everything: closing a notification must not run its
    // action.
    EXPECT_EQ(opened.load(), 1);
}

} // namespace
