// The harness itself on the real page: one quendal-app with its own folders, bus and keyring,
// its app.json naming a running relay, driven by WebKitWebDriver: the window, typing, clicking,
// script and a screenshot.
#include "app/ui/tests/page_suite.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using nlohmann::json;

// The class passes itself to the base template and adds nothing of its own, so the tests work with
// the app and relay members they inherit.
class Harness : public page_harness::PageSuite<Harness> {};

TEST_F(Harness, TheProgramRunsInFoldersOfItsOwnWithAppJsonNamingTheRelay) {
    std::ifstream in(app->data_dir() / "app.json");
    // Parsing without exceptions turns a missing or malformed file into a discarded value. That
    // value is not an object, so the assertion below ends the test instead of a throw.
    json settings = json::parse(in, nullptr, false);
    // The relay named, and the name of this profile's store key in the key ring.
    ASSERT_TRUE(settings.is_object()) << settings;
    // An absent key falls back to a null json, which is not a string, so it fails here as a plain
    // expectation.
    EXPECT_TRUE(settings.value("storeKeyItem", json()).is_string()) << settings;
    // The item's name is only checked for its type. With it taken out, the comparison with the
    // whole object also proves that server is the only other setting.
    settings.erase("storeKeyItem");
    EXPECT_EQ(settings, json({{"server", relay->base()}}));
    EXPECT_TRUE(app->data_dir().string().starts_with(app->root().string()));
    auto title = app->page().title();
    ASSERT_TRUE(title) << title.error();
    EXPECT_EQ(*title, "quendal");
    auto url = app->page().url();
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, "quendal://localhost/index.html");
}

TEST_F(Harness, TheWindowIs1200By800AndNoSmallerThan720By480) {
    webdriver::Session &page = app->page();
    auto rect = page.window_rect();
    ASSERT_TRUE(rect) << rect.error();
    EXPECT_EQ(std::pair(rect->width, rect->height), std::pair(1200, 800));
    auto inner = page.execute("return [window.innerWidth, window.innerHeight];");
    ASSERT_TRUE(inner) << inner.error();
    // The page's viewport fills the whole window, which the pixel size expected of the screenshot
    // relies on.
    EXPECT_EQ(*inner, json::array({1200, 800}));
    // The request is below the minimum on both sides; the returned rect is the size the window
    // really took, not the one asked for.
    auto small = page.set_window_rect(300, 200);
    ASSERT_TRUE(small) << small.error();
    EXPECT_EQ(std::pair(small->width, small->height), std::pair(720, 480));
    auto back = page.set_window_rect(1200, 800);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(std::pair(back->width, back->height), std::pair(1200, 800));
}

TEST_F(Harness, TypingClickingAndScriptsReachTheProgram) {
    webdriver::Session &page = app->page();
    // The program's answer to "status" routes to the sign-in screen.
    ASSERT_TRUE(page.wait_until("!!document.getElementById('login-google')"));
    auto google = page.find("#login-google");
    ASSERT_TRUE(google) << google.error();
    auto shown = page.text(*google);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(*shown, "Continue with Google");

    // A small form added to the real page: the typed name is called as a command.
    auto added = page.execute(R"(
        const form = document.createElement('form');
        form.innerHTML = '<input id="command"><button id="call" type="submit">Call</button>' +
                         '<output id="answer"></output>';
        form.addEventListener('submit', (e) => {
          e.preventDefault();
          const name = document.getElementById('command').value;
          window.__QUENDAL__.invoke(name, {}).then(
            (v) => { document.getElementById('answer').textContent = 'ok ' + JSON.stringify(v); },
            (e) => { document.getElementById('answer').textContent = String(e); });
        });
        document.getElementById('app').append(form);
        return document.querySelectorAll('#app form').length;
    )");
    ASSERT_TRUE(added) << added.error();
    // A count of one means the page had no form of its own under #app, so the '#app form' selector
    // in the cleanup can only hit this one.
    EXPECT_EQ(*added, 1);
    auto input = page.find("#command");
    auto button = page.find("#call");
    ASSERT_TRUE(input && button);
    // All three calls are rejected, each for a different reason. A call that succeeded would show
    // text starting with "ok " and could not match.
    struct Case {
        const char *typed;
        const char *answer;
    } cases[] = {
        {"devices", "this device is not set up yet; log in first"},
        {"no_such_command", "Command no_such_command not found"},
        {"plugin:window|close", "Command plugin:window|close not allowed by ACL"},
    };
    for (const Case &c : cases) {
        // Both fields are emptied each round: leftover input would run into the next name, and a
        // leftover answer would satisfy the wait before the new call has answered.
        ASSERT_TRUE(page.clear(*input));
        ASSERT_TRUE(page.execute("document.getElementById('answer').textContent = '';"));
        ASSERT_TRUE(page.type(*input, c.typed));
        auto value = page.property(*input, "value");
        ASSERT_TRUE(value) << value.error();
        EXPECT_EQ(*value, c.typed);
        // Clicking the submit button fires the form's submit event; the handler's preventDefault
        // keeps the page from navigating away and losing the form.
        ASSERT_TRUE(page.click(*button));
        ASSERT_TRUE(page.wait_until("document.getElementById('answer').textContent !== ''"))
            << c.typed;
        auto answer = page.find("#answer");
        ASSERT_TRUE(answer);
        EXPECT_EQ(*page.text(*answer), c.answer);
    }

    // WebDriver passes its completion callback as the last argument. Both outcomes call it, so a
    // rejection comes back as readable text rather than as a script timeout.
    auto later = page.execute_async(R"(
        const done = arguments[arguments.length - 1];
        import('/core.js').then((core) => core.invoke('rooms')).then(
            (v) => done(JSON.stringify(v)), (e) => done('rejected: ' + e));
    )");
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(*later, "[]");
    ASSERT_TRUE(page.execute("document.querySelector('#app form').remove();"));
}

TEST_F(Harness, AScreenshotOfTheRealPage) {
    // Two animation frames, so that the last changes are painted.
    ASSERT_TRUE(app->page().execute_async(
        "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));"));
    auto png = app->page().screenshot();
    ASSERT_TRUE(png) << png.error();
    // The signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, CRC 4). The
    // check also keeps the reads below, up to offset 23, in bounds.
    ASSERT_GT(png->size(), 33u);
    const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(std::equal(signature, signature + 8, png->begin()));
    // PNG integers are big-endian: 00 00 04 B0 gives 4 * 256 + 176 = 1200. The width starts at 16,
    // after the signature and the chunk's length and type.
    auto be32 = [&](std::size_t at) {
        return ((*png)[at] << 24) | ((*png)[at + 1] << 16) | ((*png)[at + 2] << 8) | (*png)[at + 3];
    };
    EXPECT_EQ(be32(16), 1200); // IHDR width and height: the viewport
    EXPECT_EQ(be32(20), 800);
    // Kept beside the build for a look.
    page_harness::keep_screenshot("harness", *png);
}

} // namespace
