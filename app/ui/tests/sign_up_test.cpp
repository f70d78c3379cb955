// A new user on the real program and the stand-in relay: the sign-in opens the relay's page in
// the desktop's browser, which the test plays (a handler registered in the instance's own XDG
// folders hands it the address); the sign-up screen follows, and then the main view.
#include "app/ui/tests/page_account.h"
#include "app/ui/tests/page_suite.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using page_account::fetch;

// Plays both the person at the window and the desktop's browser in one run from sign-in to main
// view. The program writes nothing to the test directly: the registered browser handler leaves the
// opened address in a spool file, opened picks it up, and fetch posts the relay's form and calls
// the address that comes back. Only after that call can the page move on to the sign-up form, so
// the steps of the test depend on their order.
class SignUp : public page_harness::PageSuite<SignUp> {
public:
    // The browser handler is registered through prepare, as the program must find it when it opens
    // the sign-in address.
    static page_harness::Options options(std::string relay) {
        return {.relay = std::move(relay), .prepare = page_account::register_browser};
    }

protected:
    // A missing element or a failed read comes back as text instead of failing here, so the
    // caller's comparison fails and shows what was wrong.
    std::string text(const std::string &css) {
        auto e = app->page().find(css);
        if (!e)
            return "(no " + css + ")";
        auto t = app->page().text(*e);
        return t ? *t : t.error();
    }
    std::string value(const std::string &css) {
        auto e = app->page().find(css);
        return e ? app->page().property(*e, "value").value_or("") : "(no " + css + ")";
    }
    // Clears the field first, so the typed text replaces what is there, such as the suggested
    // digits.
    void type(const std::string &css, const std::string &typed) {
        auto e = app->page().find(css);
        ASSERT_TRUE(e) << css;
        ASSERT_TRUE(app->page().clear(*e));
        ASSERT_TRUE(app->page().type(*e, typed));
    }
    // The address the browser was started with.
    std::string opened() {
        // Waits at most 400 x 50 ms, about 20 seconds. If no address arrives the result is empty,
        // and the caller's check of its start fails. Removing the file keeps a later call from
        // reading the same address again.
        fs::path url = app->root() / "browser-spool" / "url";
        for (int i = 0; i < 400 && !fs::exists(url); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(url);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        fs::remove(url);
        return text;
    }
    void shoot(const std::string &name) {
        auto png = app->page().screenshot();
        ASSERT_TRUE(png) << png.error();
        page_harness::keep_screenshot(name, *png);
    }
};

TEST_F(SignUp, ANewUserSignsInThroughTheBrowserSignsUpAndReachesTheMainView) {
    webdriver::Session &page = app->page();
    ASSERT_TRUE(page.wait_until("!!document.getElementById('login-google')"));
    auto google = page.find("#login-google");
    ASSERT_TRUE(google);
    ASSERT_TRUE(page.click(*google));
    ASSERT_TRUE(page.wait_until("!!document.querySelector('.wait')")) << app->log();
    EXPECT_EQ(text(".wait b"), "Finish in your browser");
    shoot("real-sign-in-waiting");

    // The browser's part: the relay's sign-in page, its form, the hand-over to the app.
    std::string url = opened();
    ASSERT_TRUE(url.starts_with(relay->base() + "/auth/page?login=")) << url << "\n" << app->log();
    // Takes everything after the six characters of login=, so an address ending in login=abc gives
    // abc.
    std::string login = url.substr(url.find("login=") + 6);
    // The %40 is the form encoding of @. The 303 shows that fetch does not follow the redirect
    // itself, so the address it returns can be checked first: it must lie on this computer, and
    // the next fetch hands the login over there.
    auto [posted, handover] = fetch(relay->base() + "/auth/page",
                                    "login=" + login + "&subject=ada-1&email=ada%40example.org");
    ASSERT_EQ(posted, 303);
    ASSERT_TRUE(handover.starts_with("http://127.0.0.1:")) << handover;
    auto [done, ignored] = fetch(handover);
    EXPECT_EQ(done, 200);

    ASSERT_TRUE(page.wait_until("!!document.getElementById('namepart')", std::chrono::seconds(60)))
        << text("#app") << "\n"
        << app->log();
    EXPECT_EQ(text(".card p"),
              "Your login verified ada@example.org. Choose the names people will see.");
    // The program's suggestion fills the digits.
    ASSERT_TRUE(page.wait_until("/^[0-9]{3}$/.test(document.getElementById('digits').value)"));

    type("#namepart", "Name_7");
    EXPECT_EQ(value("#namepart"), "name_7");
    auto digits = page.find("#digits");
    ASSERT_TRUE(digits);
    ASSERT_TRUE(page.clear(*digits));
    // Inserts all five characters in a single edit, unlike typed keys. The letter is dropped
    // before the length is cut to three: 12a45 becomes 1245 and then 124, whereas cutting first
    // would leave only 12.
    ASSERT_TRUE(page.execute("const e = document.getElementById('digits'); e.focus();"
                             "document.execCommand('insertText', false, '12a45'); return 1;"));
    EXPECT_EQ(value("#digits"), "124");
    type("#display", "Ada Lovelace");
    // With valid digits and a display name in place, the single letter is what holds the button
    // back; changing only the name to ada enables it below.
    type("#namepart", "a");
    type("#digits", "123");
    auto create = page.find("#create-account");
    ASSERT_TRUE(create);
    EXPECT_EQ(*page.execute("return document.getElementById('create-account').disabled;"), true);
    shoot("real-sign-up");

    type("#namepart", "ada");
    EXPECT_EQ(*page.execute("return document.getElementById('create-account').disabled;"), false);
    ASSERT_TRUE(page.click(*create));
    ASSERT_TRUE(page.wait_until("!!document.getElementById('you-name')", std::chrono::seconds(60)))
        << text("#app") << "\n"
        << app->log();
    // The optional chaining gives null for a missing nickname, so the comparison fails with both
    // values shown instead of the script throwing.
    auto names = page.execute("return [document.getElementById('you-name').textContent,"
                              " document.getElementById('you-nickname')?.textContent];");
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(*names, json::array({"Ada Lovelace", "ada.123"}));
    shoot("real-main");
}

} // namespace
