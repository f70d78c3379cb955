// The embedded page as the window gets it: files decompressed with their types, the fallback to
// index.html, the policy with the scripts' hashes, what the policy lets in and keeps out, the
// framework's commands refused but event subscriptions, and the window's size.
#include "app/shell/lib.h"
#include "app/testing/app_fixture.h"
#include "desktop/app.h"
#include "desktop/tests/loopback_server.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>

namespace {

using nlohmann::json;

// Reads in binary, so the bytes compare exactly with what the page fetched. A file that can't be
// opened gives an empty string, not an error.
std::string source(const std::string &rel) {
    std::ifstream in(std::filesystem::path(QUENDAL_SOURCE_DIR) / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The fixture only points at the app that App::get() hands out; it neither starts a new one for a
// test nor owns it. What a test changes in the window therefore has to be put back by that test.
class PageAssets : public ::testing::Test {
protected:
    void SetUp() override {
        app = &app_fixture::App::get();
        ASSERT_TRUE(app->started()) << app->failure();
    }
    // The body runs as an async function in the page, so it may use await and return, and its
    // result comes back as JSON text. A failed script is recorded without ending the test and
    // gives null, which the comparisons that follow then report too.
    json script(const std::string &body) {
        auto r = app->script(body);
        EXPECT_TRUE(r) << r.error();
        return r ? json::parse(*r) : json();
    }
    app_fixture::App *app = nullptr;
};

TEST_F(PageAssets, FilesAreServedDecompressedWithTheirTypes) {
    struct Case {
        const char *path;
        const char *type;
        std::string body;
    } cases[] = {
        {"/index.html", "text/html", source("app/ui/index.html")},
        {"/", "text/html", source("app/ui/index.html")},
        {"/main.js", "text/javascript", source("app/ui/main.js")},
        {"/core.js", "text/javascript", source("app/ui/core.js")},
        {"/event.js", "text/javascript", source("app/ui/event.js")},
        {"/style.css", "text/css", source("app/ui/style.css")},
        {"/vendor/markdown-it.js", "text/javascript",
         source("third_party/node_modules/markdown-it/dist/browser/markdown-it.esm.min.mjs")},
        {"/vendor/preact.js", "text/javascript",
         source("third_party/node_modules/htm/preact/standalone.mjs")},
        // A path of no file: ".html", then "/index.html", then index.html itself.
        {"/index", "text/html", source("app/ui/index.html")},
        {"/no/such/file.js", "text/html", source("app/ui/index.html")},
    };
    // Dumping the path as JSON gives a quoted string literal that can be pasted into the script.
    for (const Case &c : cases) {
        json got = script("const r = await fetch(" + json(c.path).dump() +
                          "); return {status: r.status, type: r.headers.get('content-type'),"
                          " body: await r.text()};");
        EXPECT_EQ(got["status"], 200) << c.path;
        EXPECT_EQ(got["type"], c.type) << c.path;
        // Compared inside EXPECT_TRUE so that a mismatch prints the path and not two whole files.
        EXPECT_TRUE(got["body"] == c.body) << c.path << " differs from its source";
    }
}

TEST_F(PageAssets, HtmlCarriesThePolicyWithEveryScriptsHash) {
    const config::Config &c = app->shell().config;
    // The expected header is the configured policy, then script-src with 'self', then each script
    // source in the config's order with one space before it. A different order would fail, as the
    // whole text is compared.
    std::string want = c.content_security + "; script-src 'self'";
    for (std::string_view h : c.script_sources)
        want += " " + std::string(h);
    json got = script(R"(
        const page = await fetch('/index.html');
        const js = await fetch('/main.js');
        return [page.headers.get('content-security-policy'),
                js.headers.get('content-security-policy')];
    )");
    // The policy goes out with the HTML only; for main.js the header is absent, which headers.get
    // reports as null.
    EXPECT_EQ(got, json::array({want, nullptr}));
    // Each of the page's modules, markdown-it and preact.
    std::size_t modules = 0;
    // Counts the .js files directly in app/ui, without its subfolders. With 4 such files the
    // config would need 6 sources, as the two vendor modules lie outside that folder. A module
    // added there without its hash fails here.
    for (const auto &entry :
         std::filesystem::directory_iterator(std::filesystem::path(QUENDAL_SOURCE_DIR) / "app/ui"))
        modules += entry.path().extension() == ".js";
    EXPECT_EQ(c.script_sources.size(), modules + 2);
}

TEST_F(PageAssets, APolicyKeepsOutOtherOriginsAndLetsInDataPicturesAndInlineStyles) {
    // The server's answer is a script that would set window.fromLoopback, so a script that got
    // through would show in the page as well as in the server's count.
    desktop::testing::LoopbackServer server("window.fromLoopback = true;");
    std::string port = std::to_string(server.port());
    // The violation listener is added before the script element, or the event could be missed.
    // Each load is turned into a promise that settles on success and on failure, so a refusal
    // gives a word to compare and does not hang the test. The last 100 ms give late violation
    // events time to arrive.
    json got = script(R"(
        const violations = [];
        document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
        const s = document.createElement('script');
        s.src = 'http://127.0.0.1:)" +
                      port + R"(/x.js';
        const failed = new Promise((res) => { s.onerror = () => res('blocked'); s.onload = () => res('ran'); });
        document.body.appendChild(s);
        const img = document.createElement('img');
        img.src = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAADCAYAAAC56t6BAAAAEUlEQVR4nGP4z8DwH4QZMBgAoXkL9U3EmgcAAAAASUVORK5CYII=';
        const shown = new Promise((res) => { img.onload = () => res([img.naturalWidth, img.naturalHeight]); img.onerror = () => res('refused'); });
        document.body.appendChild(img);
        const p = document.createElement('p');
        p.setAttribute('style', 'color: rgb(1, 2, 3)');
        document.body.appendChild(p);
        const result = {script: await failed, picture: await shown,
                        inline: getComputedStyle(p).color, ran: !!window.fromLoopback};
        s.remove(); img.remove(); p.remove();
        await new Promise((res) => setTimeout(res, 100));
        result.violations = violations;
        return result;
    )");
    // Exactly one violation is expected, from the script; the data picture, decoded to its 2 by 3
    // pixels, and the inline style must cause none.
    EXPECT_EQ(got, json::parse(R"j({"script":"blocked","picture":[2,3],"inline":"rgb(1, 2, 3)",
        "ran":false,"violations":["script-src-elem"]})j"));
    // The policy has to stop the script before a connection is made: no request at all, not just a
    // script that did not run.
    EXPECT_EQ(server.requests(), 0);
}

TEST_F(PageAssets, FrameworkCommandsAreRefusedButEventsCanBeSubscribed) {
    // A rejected call is turned into its error and an answered one into the word 'answered', so a
    // command that was let through stands out in the list. Each call is awaited before the next,
    // which keeps the answers in the order of the names.
    json got = script(R"(
        const names = ['plugin:window|set_size', 'plugin:window|close', 'plugin:window|inner_size',
                       'plugin:webview|internal_toggle_devtools', 'plugin:app|version',
                       'plugin:event|emit', 'plugin:tray|new', 'plugin:path|resolve_directory',
                       'plugin:opener|open_url', 'plugin:dialog|open', 'plugin:updater|check',
                       'plugin:notification|notify', 'statuses'];
        const out = [];
        for (const n of names)
          out.push(await __QUENDAL__.invoke(n, {}).then((v) => 'answered', (e) => e));
        return out;
    )");
    // Two kinds of refusal are told apart: the plugin names are stopped by the access list, while
    // a plain name passes on to the lookup and is not found there.
    json want = json::array();
    for (const char *n :
         {"plugin:window|set_size", "plugin:window|close", "plugin:window|inner_size",
          "plugin:webview|internal_toggle_devtools", "plugin:app|version", "plugin:event|emit",
          "plugin:tray|new", "plugin:path|resolve_directory", "plugin:opener|open_url",
          "plugin:dialog|open", "plugin:updater|check", "plugin:notification|notify"})
        want.push_back("Command " + std::string(n) + " not allowed by ACL");
    want.push_back("Command statuses not found");
    EXPECT_EQ(got, want);

    // Through the page's own event module: a subscription's number, events while it lasts.
    auto emitting = app->bind("sync", [](const dispatcher::Args &) -> dispatcher::Result {
        // The page causes the event itself by invoking 'sync', so the script can tell which emit
        // came before stop() and which after.
        desktop::emit("changed", "{\"n\":1}");
        return nullptr;
    });
    // The first 'sync' falls inside the subscription and the second after stop(), so `seen` must
    // hold one entry. The listen and unlisten calls are then made directly to check their raw
    // answers, a number and null.
    got = script(R"(
        const events = await import('/event.js');
        const seen = [];
        const stop = await events.listen('changed', (e) => seen.push([e.event, typeof e.id, e.payload]));
        await __QUENDAL__.invoke('sync', {});
        stop();
        await __QUENDAL__.invoke('sync', {});
        const id = await __QUENDAL__.invoke('plugin:event|listen',
                                            {event: 'changed', target: {kind: 'Any'}, handler: 99});
        const ended = await __QUENDAL__.invoke('plugin:event|unlisten', {event: 'changed', eventId: id});
        return {seen, id: typeof id, ended};
    )");
    EXPECT_EQ(got, json::parse(R"({"seen":[["changed","number",{"n":1}]],"id":"number",
        "ended":null})"));
}

TEST_F(PageAssets, TheWindowIs1200By800AndNoSmallerThan720By480) {
    desktop::Window *w = desktop::find_window("main");
    ASSERT_NE(w, nullptr);
    GtkWindow *gw = GTK_WINDOW(w->widget());
    EXPECT_STREQ(gtk_window_get_title(gw), "quendal");
    int width = 0, height = 0;
    gtk_window_get_size(gw, &width, &height);
    EXPECT_EQ(std::pair(width, height), std::pair(1200, 800));
    EXPECT_FALSE(
        webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(w->view())));
    // The returned list belongs to the caller but the pixbufs in it do not, so only the list
    // itself is freed below.
    GList *icons = gtk_window_get_default_icon_list();
    ASSERT_EQ(g_list_length(icons), 1u);
    auto *icon = GDK_PIXBUF(icons->data);
    EXPECT_EQ(std::pair(gdk_pixbuf_get_width(icon), gdk_pixbuf_get_height(icon)),
              std::pair(32, 32));
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
    g_list_free(icons);
    gtk_window_resize(gw, 300, 200);
    // The condition is never true, so this just turns the main loop for 500 ms, which lets the
    // resize take effect before the size is read.
    desktop::iterate_until([] { return false; }, std::chrono::milliseconds(500));
    gtk_window_get_size(gw, &width, &height);
    EXPECT_EQ(std::pair(width, height), std::pair(720, 480));
    gtk_window_resize(gw, 1600, 1000); // no maximum
    desktop::iterate_until([] { return false; }, std::chrono::milliseconds(500));
    gtk_window_get_size(gw, &width, &height);
    EXPECT_EQ(std::pair(width, height), std::pair(1600, 1000));
    // Puts the starting size back, because the window is shared with the tests that run later.
    gtk_window_resize(gw, 1200, 800);
    desktop::iterate_until([] { return false; }, std::chrono::milliseconds(300));
}

} // namespace
