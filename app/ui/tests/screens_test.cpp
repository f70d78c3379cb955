// The screens as they look in the program's window: the sign-in screen as the page starts, and
// each other screen drawn by its own component with given properties. Each is kept as a
// screenshot beside the build (page-screenshots/) and its layout is measured.
#include "app/ui/tests/page_suite.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using nlohmann::json;

// Drives a live page through WebDriver: draw puts a component into the page's root, rect and style
// read its layout and computed styles back as JSON, and shoot keeps a picture. The helpers share
// only the page, so a measurement describes whatever was drawn last, and a test has to draw, or
// wait for the page's own start, before it measures. The pixel figures hold for a window of 1200 x
// 800 only.
class Screens : public page_harness::PageSuite<Screens> {
protected:
    // Draws `component` of `module` with the properties of `props` (a script expression) in
    // place of the page's root.
    void draw(const std::string &module, const std::string &component, const std::string &props) {
        // The three arguments are pasted into the script as source text, so props can hold
        // functions such as onLogin: () => {}, which JSON arguments could not carry. With
        // "/link_view.js" and "LinkView" the script imports that module and renders m.LinkView.
        // The callback comes last in arguments. It is called from a second animation frame, nested
        // in the first, so that the browser has had a frame in which to lay out and paint the new
        // tree.
        auto r = app->page().execute_async(R"(
            const done = arguments[arguments.length - 1];
            (async () => {
              const { html, render } = await import('/vendor/preact.js');
              const m = await import(')" + module +
                                           R"(');
              const props = )" + props + R"(;
              render(html`<${m.)" + component +
                                           R"(} ...${props} />`, document.getElementById('app'));
              requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
            })().catch((e) => done(String(e)));
        )");
        // An error inside the script arrives as a string, not as a failed call, so the first check
        // covers the WebDriver call and the second the import and the render. A fatal assertion
        // ends this helper only; the calling test goes on.
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(*r, true) << *r;
    }

    // Saves the viewport as page-screenshots/{name}.png.
    void shoot(const std::string &name) {
        // Nothing is passed to this script, so the callback is arguments[0]. The two frames let a
        // change made just before, such as a click or typed text, reach the picture.
        ASSERT_TRUE(app->page().execute_async("const done = arguments[0]; requestAnimationFrame(() "
                                              "=> requestAnimationFrame(done));"));
        auto png = app->page().screenshot();
        ASSERT_TRUE(png) << png.error();
        page_harness::keep_screenshot(name, *png);
    }

    // Gives [left, top, width, height] in CSS pixels from the viewport's corner, so [2] is the
    // width and [3] the height. A selector that matches nothing makes the script throw; that is
    // recorded as a failure and null comes back, which is why callers that do sums check is_array
    // first.
    json rect(const std::string &css) {
        auto r = app->page().execute("const b = document.querySelector(arguments[0])"
                                     ".getBoundingClientRect();"
                                     "return [b.left, b.top, b.width, b.height];",
                                     json::array({css}));
        EXPECT_TRUE(r) << r.error();
        return r ? *r : json();
    }
    // Reads the computed value, not the stylesheet's wording, so a colour is compared in the form
    // rgb(181, 76, 0) and a duration as 1s.
    json style(const std::string &css, const std::string &property) {
        auto r = app->page().execute(
            "return getComputedStyle(document.querySelector(arguments[0]))[arguments[1]];",
            json::array({css, property}));
        EXPECT_TRUE(r) << r.error();
        return r ? *r : json();
    }

    // The card sits centred in the 1200 x 800 window, 420 px wide.
    void expect_centred_card() {
        // A centred card of 420 px has its left edge at 390, and 390 + 210 = 600, half of the
        // window's width; 400 is half of its height. The tolerance of 1 px allows for edges that
        // fall on fractions of a pixel.
        json card = rect(".card");
        ASSERT_TRUE(card.is_array());
        EXPECT_EQ(card[2], 420);
        EXPECT_NEAR(card[0].get<double>() + card[2].get<double>() / 2, 600, 1);
        EXPECT_NEAR(card[1].get<double>() + card[3].get<double>() / 2, 400, 1);
    }
};

// Draws nothing itself: it takes the screen the page reaches on its own, hence the wait for the
// button before any measurement. The first picture is taken before the toggle opens the server
// field.
TEST_F(Screens, SignIn) {
    webdriver::Session &page = app->page();
    ASSERT_TRUE(page.wait_until("!!document.getElementById('login-google')"));
    expect_centred_card();
    EXPECT_EQ(rect(".mark")[2], 40);
    EXPECT_EQ(style(".mark", "backgroundColor"), "rgb(181, 76, 0)"); // the light accent
    EXPECT_EQ(rect("#login-google")[3], 38);
    shoot("sign-in");
    auto toggle = page.find("#server-toggle");
    ASSERT_TRUE(toggle);
    ASSERT_TRUE(page.click(*toggle));
    ASSERT_TRUE(page.wait_until("!!document.getElementById('server')"));
    shoot("sign-in-server");
}

TEST_F(Screens, SignInWaitingForTheBrowser) {
    // The waiting state comes from the properties alone, so no sign-in runs and the screen cannot
    // move on while it is measured.
    draw("/sign_in.js", "LoginView",
         "{status: {stage: 'login', server: 'https://relay.quendal.org'}, busy: true, error: '',"
         " onLogin: () => {}}");
    expect_centred_card();
    EXPECT_EQ(rect(".wait .dot")[2], 10);
    EXPECT_EQ(style(".wait .dot", "animationDuration"), "1s");
    shoot("sign-in-waiting");
}

TEST_F(Screens, SignUp) {
    draw("/sign_in.js", "SignupView",
         "{email: 'ada@example.org', busy: false, error: '', onSignup: () => {},"
         " onSuggestDigits: async () => '042'}");
    webdriver::Session &page = app->page();
    auto display = page.find("#display");
    auto name = page.find("#namepart");
    ASSERT_TRUE(display && name);
    ASSERT_TRUE(page.type(*display, "Ada Lovelace"));
    ASSERT_TRUE(page.type(*name, "A"));
    // onSuggestDigits is async, so its 042 reaches the field some time after the name is typed.
    ASSERT_TRUE(page.wait_until("document.getElementById('digits').value === '042'"));
    expect_centred_card();
    // The invitation's placeholder shows whole in its two lines.
    EXPECT_EQ(app->page().execute(
                  "const e = document.getElementById('invitation'); const s = getComputedStyle(e);"
                  "const c = document.createElement('canvas').getContext('2d'); c.font = s.font;"
                  "const inner = e.clientWidth - parseFloat(s.paddingLeft) - "
                  "parseFloat(s.paddingRight);"
                  "return c.measureText(e.placeholder).width <= 2 * inner && e.rows === 2;")
                  .value_or(nullptr),
              true);
    EXPECT_EQ(rect("#digits")[2], 64);
    EXPECT_EQ(style("#nickname-live", "color"), "rgb(212, 31, 34)"); // a.042 is invalid
    shoot("sign-up-invalid");
    // Typed without clearing, so it follows the A already there and makes a name of three letters;
    // the nickname's colour must then leave the red checked above.
    ASSERT_TRUE(page.type(*name, "da"));
    EXPECT_NE(style("#nickname-live", "color"), "rgb(212, 31, 34)");
    shoot("sign-up");
    // The module is already loaded and the component is the same, so Preact updates the mounted
    // form with the new properties instead of building another one.
    draw("/sign_in.js", "SignupView",
         "{email: 'ada@example.org', busy: true, error: 'the sign-up was refused: that nickname "
         "is taken', onSignup: () => {}, onSuggestDigits: async () => '042'}");
    shoot("sign-up-busy-error");
}

TEST_F(Screens, Link) {
    // Whatever method the view calls on this api, it gets a promise that never settles. The view
    // therefore stays as it first appears, with neither an answer nor an error from the program.
    draw("/link_view.js", "LinkView",
         "{api: new Proxy({}, {get: () => () => new Promise(() => {})}), message: 'This account "
         "already exists. Add this computer from one of your "
         "other devices (Settings → Devices → Link a device).', error: '', busy: false,"
         " startOverPending: false, onBackToLogin: () => {}}");
    // Centred across, but at the top: its sections open below without moving it.
    json card = rect(".card");
    ASSERT_TRUE(card.is_array());
    EXPECT_EQ(card[2], 420);
    EXPECT_NEAR(card[0].get<double>() + card[2].get<double>() / 2, 600, 1);
    EXPECT_EQ(card[1], 24);
    shoot("link");
}

TEST_F(Screens, MainViewFrame) {
    // The same never-answering api as in Link; the error and the connection notice are both given,
    // so the frame is measured with the two present at once.
    draw("/main_view.js", "MainView",
         "{api: new Proxy({}, {get: () => () => new Promise(() => {})}),"
         " name: 'Ada Lovelace', nickname: 'ada.042',"
         " error: 'syncing failed: the relay could not be reached',"
         " connection: 'connection lost, reconnecting'}");
    ASSERT_TRUE(app->page().wait_until("!!document.querySelector('.side')"));
    json side = rect(".side");
    EXPECT_EQ(side[2], 260);
    // The side column is as tall as the whole window.
    EXPECT_EQ(side[3], 800);
    EXPECT_EQ(rect(".avatar")[2], 28);
    shoot("main");
}

} // namespace
