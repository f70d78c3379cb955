// The sign-in screen on the real program with a stand-in relay: the program's status routes to
// it, and "Use another server" goes through the program's own server setting.
#include "app/ui/tests/page_suite.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using nlohmann::json;

class SignIn : public page_harness::PageSuite<SignIn> {
protected:
    json server_setting() {
        std::ifstream in(app->data_dir() / "app.json");
        json settings = json::parse(in, nullptr, false);
        return settings.is_object() && settings.contains("server") ? settings["server"] : json();
    }
    std::string text(const std::string &css) {
        auto e = app->page().find(css);
        if (!e)
            return "(no " + css + ")";
        auto t = app->page().text(*e);
        return t ? *t : t.error();
    }
    // Loads the page afresh, opens the server field and types `address` into it.
    void type_server(const std::string &address) {
        webdriver::Session &page = app->page();
        ASSERT_TRUE(page.go("quendal://localhost/index.html"));
        ASSERT_TRUE(page.wait_until("!!document.getElementById('login-google')"));
        auto toggle = page.find("#server-toggle");
        ASSERT_TRUE(toggle);
        ASSERT_TRUE(page.click(*toggle));
        ASSERT_TRUE(page.wait_until("!!document.getElementById('server')"));
        auto field = page.find("#server");
        ASSERT_TRUE(field);
        ASSERT_TRUE(page.clear(*field));
        ASSERT_TRUE(page.type(*field, address));
    }
    void continue_with_google() {
        webdriver::Session &page = app->page();
        ASSERT_TRUE(page.execute("window.testGone = false; new MutationObserver(() => {"
                                 " if (!document.getElementById('login-google'))"
                                 " window.testGone = true; }).observe(document.body,"
                                 " {subtree: true, childList: true}); return 1;"));
        auto google = page.find("#login-google");
        ASSERT_TRUE(google);
        ASSERT_TRUE(page.click(*google));
        // The buttons give way while the actions run and come back when they have ended.
        ASSERT_TRUE(page.wait_until("window.testGone && !!document.getElementById('login-google')",
                                    std::chrono::seconds(60)));
    }
};

TEST_F(SignIn, TheProgramsStatusShowsTheSignInScreenWithItsServer) {
    webdriver::Session &page = app->page();
    ASSERT_TRUE(page.wait_until("!!document.getElementById('login-google')"));
    EXPECT_EQ(text("#login-github"), "Continue with GitHub");
    EXPECT_EQ(text("#server-toggle"), "Use another server");
    auto toggle = page.find("#server-toggle");
    ASSERT_TRUE(toggle);
    ASSERT_TRUE(page.click(*toggle));
    ASSERT_TRUE(page.wait_until("!!document.getElementById('server')"));
    auto field = page.find("#server");
    ASSERT_TRUE(field);
    EXPECT_EQ(*page.property(*field, "value"), relay->base());
    EXPECT_EQ(text("#server-toggle"), "Hide the server address");
}

TEST_F(SignIn, AnHttpAddressOfAnotherComputerIsRefusedAndNoSignInStarts) {
    type_server("http://192.168.1.5:8080");
    continue_with_google();
    // The program's refusal, not a sign-in's outcome, and nothing saved.
    EXPECT_EQ(text(".note.bad"), "a server on another computer needs https://: "
                                 "http://192.168.1.5:8080");
    EXPECT_EQ(server_setting(), relay->base());
    auto field = app->page().find("#server");
    ASSERT_TRUE(field);
    EXPECT_EQ(*app->page().property(*field, "value"), "http://192.168.1.5:8080");
}

TEST_F(SignIn, AChangedAddressIsSavedBeforeTheSignInAndABlankOneChangesNothing) {
    const std::string other = "http://localhost:" + std::to_string(relay->port());
    type_server("  " + other + " ");
    continue_with_google();
    EXPECT_EQ(server_setting(), other);

    // Blank, then the address now in use: no new setting either time.
    auto written = std::filesystem::last_write_time(app->data_dir() / "app.json");
    for (const std::string &typed : {std::string("   "), other}) {
        type_server(typed);
        continue_with_google();
        EXPECT_EQ(server_setting(), other) << typed;
        EXPECT_EQ(std::filesystem::last_write_time(app->data_dir() / "app.json"), written) << typed;
    }

    // Back to the relay's own address for the next suite's habits.
    type_server(relay->base());
    continue_with_google();
    EXPECT_EQ(server_setting(), relay->base());
}

} // namespace
