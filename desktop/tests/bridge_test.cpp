// The bridge in a real GTK window and WebKitGTK view: calls, answers from any thread, events in
// order, pages that must get no answer, the scheme's files and data folder rule.
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/paths.h"
#include "desktop/scheme.h"
#include "desktop/tests/loopback_server.h"
#include "desktop/tests/page.h"
#include "desktop/window.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
// AddressSanitizer puts its own allocator in place of malloc, so glibc's mallinfo2 would not
// describe the heap; live_heap_bytes asks the sanitizer instead when this is set.
#define QUENDAL_TEST_ASAN 1
#endif
#endif

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

using desktop::testing::run_in_page;
using nlohmann::json;

// The span points into `s` and copies nothing, so `s` must view characters that outlive the asset
// table; here they are string literals.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

constexpr std::string_view index_html =
    "<!doctype html><html><head><title>t</title></head><body><p id=p>page</p></body></html>";
constexpr std::string_view frame_html = "<!doctype html><html><body>frame</body></html>";
// Built from a plain char pointer, so the view's length stops at the leading zero byte and is 0.
// The pointer is still right, which is why the table below takes data() with a written-out length
// of 6.
constexpr std::string_view data_bin = "\x00\x01\x02zip";

const desktop::Asset assets[] = {
    {"index.html", "text/html", bytes(index_html), ""},
    {"frame.html", "text/html", bytes(frame_html), ""},
    {"data.bin", "application/octet-stream", bytes({data_bin.data(), 6}), ""},
};

// Raised by the invoke handler for every command that reaches the program. Tests compare it before
// and after a step to tell a call that was stopped on the way from one that merely got no answer.
std::atomic<int> calls{0};

// Bytes the program has allocated and not freed (freed memory the allocator keeps back counts not).
std::size_t live_heap_bytes() {
#ifdef QUENDAL_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// The guard given to windows that may show the page's own origin and nothing else.
bool own_origin_only(std::string_view url) {
    return desktop::on_origin(url, "quendal");
}

// One window, "main", is created once and shared by the tests of this suite, because serve works
// only once in a process. State therefore carries over from test to test: listeners should be
// stopped or the page reloaded, and another window must be destroyed by the test that opened it,
// since ADownloadAndANewWindowAreRefused expects exactly one window.
class Bridge : public ::testing::Test {
protected:
    // The order matters: GTK has to be up before any web view work, and the scheme must be
    // registered before the first window. The access rules and the handler are set before the
    // window too, so they are in place when its page makes its first call.
    static void SetUpTestSuite() {
        std::string error;
        ASSERT_TRUE(desktop::testing::start_gtk(&error)) << error;
        desktop::set_quit_on_last_window(false);
        desktop::SchemeConfig scheme;
        scheme.assets = assets;
        // Has no script-src on purpose: page_policy then appends one, and
        // SchemeServesTheTableAndIndexForTheRest expects "default-src 'self'; script-src 'self'"
        // in the header.
        scheme.content_security = "default-src 'self'";
        ASSERT_TRUE(desktop::serve(scheme, &error)) << error;
        // Each rule is a command, a window label and whether the call is allowed. The last one is
        // an explicit refusal, so the tests can check that it gives the same answer as having no
        // rule at all.
        desktop::set_access_rules({{"plugin:event|listen", "main", true},
                                   {"plugin:event|unlisten", "main", true},
                                   {"plugin:window|title", "main", false}});
        // Returns true when it has taken the command, even if the answer comes later from another
        // thread. Returning false leaves the answer to the bridge, which rejects with "Command
        // <name> not found". Both resolve and reject take JSON text, so plain strings go through
        // json(...).dump() first.
        desktop::set_invoke_handler([](desktop::Invoke &call) {
            ++calls;
            if (call.command == "echo") {
                call.resolver.resolve(call.args.dump());
                return true;
            }
            if (call.command == "fail") {
                call.resolver.reject(nlohmann::json("it failed: \"quoted\" ü").dump());
                return true;
            }
            if (call.command == "big") {
                // Several pieces on the way, with characters of 1 to 4 bytes across their cuts.
                std::string text;
                // One repeat is 1 + 2 + 3 + 4 = 10 bytes of UTF-8 but 5 units of a JavaScript
                // string, as the last character takes a surrogate pair. With n = 26214 that is
                // 262140 bytes, just under 256 KiB, and a length of 131070 in the page.
                for (int i = 0; i < call.args.value("n", 0); ++i)
                    text += "a\u00e9\u20ac\U0001F600";
                call.resolver.resolve(json(text).dump());
                return true;
            }
            if (call.command == "burst") {
                // Events and the answer from another thread, all in order.
                int n = call.args.value("n", 0);
                std::size_t size = call.args.value("size", 0);
                // The resolver is moved into the thread because `call` is only a reference and the
                // handler returns before the thread is done. The lambda is mutable so that the
                // moved resolver can be used as a non-const object.
                std::thread([n, size, r = std::move(call.resolver)]() mutable {
                    for (int i = 0; i < n; ++i)
                        desktop::emit("tick", size ? json(std::string(size, 'x')).dump()
                                                   : std::to_string(i));
                    // Resolved after the last emit, so a page that awaits the call can expect all
                    // n events to have arrived by then.
                    r.resolve(std::to_string(n));
                }).detach();
                return true;
            }
            // Reached by unknown names, such as 'nothing' and 'plugin:nosuch|x' in the tests
            // below.
            return false;
        });
        desktop::WindowConfig config;
        config.label = "main";
        config.title = "test";
        ASSERT_NE(desktop::create_window(config, own_origin_only, &error), nullptr) << error;
        // Scripts run by the tests need the finished page; without the wait the first one could
        // meet a document that is still being replaced.
        ASSERT_TRUE(desktop::testing::wait_loaded(view()));
    }

    // Looks the window up by its label at each use, so "main" must exist; a missing window would
    // be a null dereference.
    static WebKitWebView *view() { return desktop::find_window("main")->view(); }
};

// run_in_page hands back JSON, so a string that the script returns arrives in quotes and with
// escapes. That is why the 'fail' text is parsed before it is compared, and why the "not found"
// text is compared with its quotes. The echoed object can be compared as text, since both sides
// write compact JSON.
TEST_F(Bridge, CallsAreAnsweredAndRejectedWithTheBareValue) {
    auto r = run_in_page(view(), "return await window.__QUENDAL__.invoke('echo', {a: [1, 'x']});");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, R"({"a":[1,"x"]})");

    r = run_in_page(view(), "try { await __QUENDAL__.invoke('fail', {}); return 'resolved'; }"
                            " catch (e) { return e; }");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(nlohmann::json::parse(*r).get<std::string>(), "it failed: \"quoted\" ü");

    r = run_in_page(view(), "try { await __QUENDAL__.invoke('nothing'); return 'resolved'; }"
                            " catch (e) { return e; }");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "\"Command nothing not found\"");

    // The call's arguments default to an empty object.
    r = run_in_page(view(), "return await __QUENDAL__.invoke('echo');");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "{}");
}

// The first burst must put 0 to 499 into `got` before its invoke resolves, which the count and the
// index comparison check together. After stop() a second burst of 3 must add nothing, so the count
// stays 500. The 'tock' listener stays empty because events go by name.
TEST_F(Bridge, EventsFromAnotherThreadArriveInOrderBeforeTheAnswer) {
    auto r = run_in_page(view(), R"(
        const got = [];
        const other = [];
        const stop = await __QUENDAL__.listen('tick', (e) => got.push(e.payload));
        const stop2 = await __QUENDAL__.listen('tock', (e) => other.push(e.payload));
        const n = await __QUENDAL__.invoke('burst', {n: 500});
        stop(); stop2();
        await __QUENDAL__.invoke('burst', {n: 3});
        return {n, count: got.length, ordered: got.every((v, i) => v === i), other: other.length};
    )");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::parse(*r), json::parse(R"({"n":500,"count":500,"ordered":true,"other":0})"));
}

// The script turns both outcomes into a pair, so one refusal does not end the loop. Three ways to
// fail are told apart: a framework command without an allowing rule gets the ACL text, an unknown
// area is "not found", and 'plugin:event|listen' passes its rule but fails on the missing `event`
// argument.
TEST_F(Bridge, FrameworkCommandsNeedARuleForTheWindow) {
    int before = calls.load();
    auto r = run_in_page(view(), R"(
        const names = ['plugin:window|set_size', 'plugin:window|title', 'plugin:event|emit',
                       'plugin:app|version', 'plugin:opener|open_url', 'plugin:nosuch|x',
                       'plugin:event|listen'];
        const out = {};
        for (const n of names)
          out[n] = await __QUENDAL__.invoke(n, {}).then((v) => ['ok', v], (e) => ['no', e]);
        return out;
    )");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::parse(*r), json::parse(R"({
        "plugin:window|set_size": ["no", "Command plugin:window|set_size not allowed by ACL"],
        "plugin:window|title": ["no", "Command plugin:window|title not allowed by ACL"],
        "plugin:event|emit": ["no", "Command plugin:event|emit not allowed by ACL"],
        "plugin:app|version": ["no", "Command plugin:app|version not allowed by ACL"],
        "plugin:opener|open_url": ["no", "Command plugin:opener|open_url not allowed by ACL"],
        "plugin:nosuch|x": ["no", "Command plugin:nosuch|x not found"],
        "plugin:event|listen": ["no",
            "invalid args `event` for command `listen`: expected a non-empty string"]})"));
    EXPECT_EQ(calls.load(), before + 1); // only the name of no framework area reached the program

    // A second window on the page's origin: no rule names it.
    std::string error;
    desktop::WindowConfig config;
    config.label = "second";
    desktop::Window *w = desktop::create_window(config, own_origin_only, &error);
    ASSERT_NE(w, nullptr) << error;
    ASSERT_TRUE(desktop::testing::wait_loaded(w->view()));
    r = run_in_page(w->view(), R"(
        try { await __QUENDAL__.listen('tick', () => {}); return 'subscribed'; }
        catch (e) { return e; }
    )");
    ASSERT_TRUE(r) << r.error();
    // The same command is allowed for "main", so the refusal shows that rules are matched by
    // window label and not by the page's origin.
    EXPECT_EQ(json::parse(*r), "Command plugin:event|listen not allowed by ACL");
    desktop::destroy_window("second");
}

// Burst by burst: the first sends 0, 1 to both listeners; after stopA the second sends 0, 1, 2 to
// `b` alone; after stopB the third reaches neither. So `a` ends with two entries and `b` with
// five.
TEST_F(Bridge, EventsReachOnlyTheirSubscriptionsAndNotAReloadedPage) {
    auto r = run_in_page(view(), R"(
        const a = [], b = [];
        const stopA = await __QUENDAL__.listen('tick', (e) => a.push(e.payload));
        const stopB = await __QUENDAL__.listen('tick', (e) => b.push([e.event, e.payload]));
        await __QUENDAL__.invoke('burst', {n: 2});
        stopA();
        await __QUENDAL__.invoke('burst', {n: 3});
        stopB();
        await __QUENDAL__.invoke('burst', {n: 1});
        return {a, b};
    )");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::parse(*r), json::parse(R"({"a":[0,1],"b":[["tick",0],["tick",1],["tick",0],
        ["tick",1],["tick",2]]})"));
    // A subscription of a page that has been replaced gets nothing on the new page.
    r = run_in_page(view(), "await __QUENDAL__.listen('tick', () => {}); return 1;");
    ASSERT_TRUE(r) << r.error();
    desktop::find_window("main")->load("index.html");
    ASSERT_TRUE(desktop::testing::wait_loaded(view()));
    // Listens for the DOM event directly, because calling listen here would make a new
    // subscription and hide the thing being tested. The 200 ms pause gives a late event time to
    // show up before zero is reported.
    r = run_in_page(view(), R"(
        let got = 0;
        document.addEventListener('quendal:event', () => ++got);
        await __QUENDAL__.invoke('burst', {n: 2});
        await new Promise((res) => setTimeout(res, 200));
        return got;
    )");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "0");
}

// The answer is 300000 repeats of 10 bytes, so 3,000,000 bytes of UTF-8, and 300000 * 5 =
// 1,500,000 string units in the page. The comparison is made inside the page, so a character
// broken at a cut between pieces would show as `same` being false.
TEST_F(Bridge, ALargeAnswerArrivesWhole) {
    auto r = run_in_page(view(), R"(
        const n = 300000;
        const v = await __QUENDAL__.invoke('big', {n});
        return {same: v === 'a\u00e9\u20ac\u{1F600}'.repeat(n), length: v.length};
    )");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::parse(*r), json::parse(R"({"same":true,"length":1500000})"));
}

TEST_F(Bridge, AnswersAndEventsLeaveNothingBehindInTheProgram) {
    // 200 answers and 200 events of 256 KiB each: a text kept per call would hold 100 MiB.
    const char *script = R"(
        let got = 0;
        const stop = await __QUENDAL__.listen('tick', () => { got += 1; });
        for (let i = 0; i < 100; i++) {
            const v = await __QUENDAL__.invoke('big', {n: 26214});
            if (v.length !== 26214 * 5) return 'short';
        }
        await __QUENDAL__.invoke('burst', {n: 100, size: 262144});
        stop();
        return got;
    )";
    // A first run before measuring, so memory that is set up once and then kept, such as caches,
    // is already part of the baseline.
    auto r = run_in_page(view(), script);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(*r, "100");
    const std::size_t before = live_heap_bytes();
    for (int round = 0; round < 2; ++round) {
        r = run_in_page(view(), script);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(*r, "100");
    }
    const std::size_t after = live_heap_bytes();
    // The two measured rounds move 400 texts of about 256 KiB. The margin of 16 MiB equals 64 of
    // them, enough for noise but far below what keeping each text would add. The margin is added
    // to `before` rather than subtracting the two unsigned sizes, which would wrap round if the
    // heap had shrunk.
    EXPECT_LT(after, before + (16u << 20)) << "live heap grew from " << before << " to " << after;
}

// The assignment stands in a try because writing a read-only property throws in strict mode and is
// silently ignored otherwise; comparing the object afterwards covers both cases.
TEST_F(Bridge, ObjectCannotBeReplacedAndTheProgramsHandlerIsNotInThePage) {
    auto r = run_in_page(view(), R"(
        const before = window.__QUENDAL__;
        try { window.__QUENDAL__ = null; } catch (e) {}
        return {same: window.__QUENDAL__ === before,
                frozen: Object.isFrozen(before),
                handlers: !!(window.webkit && window.webkit.messageHandlers &&
                             window.webkit.messageHandlers.quendal)};
    )");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::parse(*r), json::parse(R"({"same":true,"frozen":true,"handlers":false})"));
}

// The frame comes from the page's own origin, so its origin alone would not set it apart from the
// main page. The script also dispatches a 'quendal:invoke' event in the frame's document by hand,
// with a command that is answered in the main page. Neither an answer event within a second nor a
// rise in `calls` may follow.
TEST_F(Bridge, AnIframeGetsNoObjectAndNoAnswer) {
    int before = calls.load();
    auto r = run_in_page(view(), R"(
        const f = document.createElement('iframe');
        const loaded = new Promise((res) => f.onload = res);
        f.src = 'frame.html';
        document.body.appendChild(f);
        await loaded;
        const w = f.contentWindow;
        const seen = typeof w.__QUENDAL__;
        let answered = false;
        w.document.addEventListener('quendal:answer', () => answered = true);
        w.document.dispatchEvent(new w.CustomEvent('quendal:invoke',
            {detail: JSON.stringify({id: 1, cmd: 'echo', args: {}})}));
        await new Promise((res) => setTimeout(res, 1000));
        f.remove();
        return {seen, answered};
    )");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::parse(*r), json::parse(R"({"seen":"undefined","answered":false})"));
    EXPECT_EQ(calls.load(), before);
}

// The page has the __QUENDAL__ object, but its call must never settle: the race against a 1500 ms
// timer has to end with 'none', and a rejection would fail the test just as an answer would.
// `calls` then shows that the command did not reach the handler either.
TEST_F(Bridge, APageOffTheOriginGetsNoAnswer) {
    // A window whose guard lets everything through, so only the bridge's own check stands.
    desktop::testing::LoopbackServer server("<!doctype html><html><body>outside</body></html>");
    std::string error;
    desktop::WindowConfig config;
    config.label = "open";
    config.url = "http://quendal.localhost:" + std::to_string(server.port()) + "/";
    desktop::Window *w = desktop::create_window(
        config, [](std::string_view) { return true; }, &error);
    ASSERT_NE(w, nullptr) << error;
    ASSERT_TRUE(desktop::testing::wait_loaded(w->view()));
    // Makes sure the page really came from the loopback server; otherwise the silence checked
    // below could just mean that nothing was loaded.
    EXPECT_GE(server.requests(), 1);
    int before = calls.load();
    auto r = run_in_page(w->view(), R"(
        const p = __QUENDAL__.invoke('echo', {a: 1}).then(() => 'answered', () => 'rejected');
        return await Promise.race([p, new Promise((res) => setTimeout(() => res('none'), 1500))]);
    )");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "\"none\"");
    EXPECT_EQ(calls.load(), before);
    desktop::destroy_window("open");
}

// Follows the steps of resolve_asset: 'data.bin' matches as it is, 'frame' is found as
// "frame.html", and both '/' and 'nope.js' end at index.html. A missing file therefore answers 200
// with HTML rather than 404. The body bytes 122, 105, 112 are "zip", after three bytes that
// include a zero.
TEST_F(Bridge, SchemeServesTheTableAndIndexForTheRest) {
    auto r = run_in_page(view(), R"(
        const a = await fetch('data.bin');
        const body = new Uint8Array(await a.arrayBuffer());
        const page = await fetch('/');
        const missing = await fetch('nope.js');
        const frame = await fetch('frame');
        return {status: a.status, type: a.headers.get('content-type'), bytes: Array.from(body),
                csp: page.headers.get('content-security-policy'), missing: missing.status,
                missingType: missing.headers.get('content-type'), missingText: await missing.text(),
                frame: await frame.text()};
    )");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::parse(*r), json({{"status", 200},
                                     {"type", "application/octet-stream"},
                                     {"bytes", {0, 1, 2, 122, 105, 112}},
                                     {"csp", "default-src 'self'; script-src 'self'"},
                                     {"missing", 200},
                                     {"missingType", "text/html"},
                                     {"missingText", index_html},
                                     {"frame", frame_html}}));
}

// window.open has to return null, and the download click must neither move the page away from
// index.html nor open anything. The half second lets a wrongly started navigation show in
// location.href.
TEST_F(Bridge, ADownloadAndANewWindowAreRefused) {
    auto r = run_in_page(view(), R"(
        const opened = window.open('index.html');
        const a = document.createElement('a');
        a.href = 'data.bin'; a.download = 'x.bin';
        document.body.appendChild(a); a.click(); a.remove();
        await new Promise((res) => setTimeout(res, 500));
        return {opened: opened === null, at: location.href};
    )");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::parse(*r),
              json::parse(R"({"opened":true,"at":"quendal://localhost/index.html"})"));
    EXPECT_EQ(desktop::windows().size(), 1u);
}

// Needs no window, as on_origin only looks at the text. Scheme and host match in any letter case,
// the host is compared whole and not as a prefix ("localhost.evil" fails), and a port or user name
// is enough to refuse.
TEST(Origin, OnlyTheSchemesLocalhost) {
    struct Case {
        const char *uri;
        bool on;
    } cases[] = {
        {"quendal://localhost/index.html", true},
        {"quendal://LocalHost/", true},
        {"QUENDAL://localhost/a?b#c", true},
        {"quendal://localhost:80/", false},
        {"quendal://user@localhost/", false},
        {"quendal://other/", false},
        {"quendal://localhost.evil/", false},
        {"http://quendal.localhost/", false},
        {"https://localhost/", false},
        {"about:blank", false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(desktop::on_origin(c.uri, "quendal"), c.on) << c.uri;
}

// A null entry means the variable is unset, which differs from an empty one. An empty
// XDG_DATA_HOME counts as unset and falls back to HOME; an empty HOME gives a relative path. With
// HOME unset the call is expected to fail, even though XDG_DATA_HOME is given.
TEST(DataDir, FromXdgDataHomeElseHome) {
    struct Case {
        const char *xdg;
        const char *home;
        std::string want; // empty: unknown
    } cases[] = {
        {"/x/data", "/home/u", "/x/data/org.test.app"},
        {"", "/home/u", "/home/u/.local/share/org.test.app"},
        {nullptr, "/home/u", "/home/u/.local/share/org.test.app"},
        {nullptr, "", ".local/share/org.test.app"},
        {"/x/data", nullptr, ""},
    };
    // Copied into strings because the pointers from getenv may no longer be valid once setenv or
    // unsetenv has run. `had_xdg` remembers the difference between unset and empty, which the
    // saved string alone cannot show.
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    std::string saved_xdg = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    bool had_xdg = std::getenv("XDG_DATA_HOME") != nullptr;
    for (const Case &c : cases) {
        c.xdg ? setenv("XDG_DATA_HOME", c.xdg, 1) : unsetenv("XDG_DATA_HOME");
        c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
        auto dir = desktop::data_dir("org.test.app");
        if (c.want.empty()) {
            // Must be a fatal check: reading error() from a result that holds a value is undefined
            // behaviour. The branch below needs the same for reading the value.
            ASSERT_FALSE(dir);
            EXPECT_EQ(dir.error(), "HOME is not set");
        } else {
            ASSERT_TRUE(dir) << dir.error();
            EXPECT_EQ(dir->string(), c.want);
        }
    }
    setenv("HOME", saved_home.c_str(), 1);
    had_xdg ? setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1) : unsetenv("XDG_DATA_HOME");
}

} // namespace
