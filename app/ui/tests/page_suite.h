// One stand-in relay and one program instance for a whole suite of page tests, and the
// screenshots kept beside the build.
#pragma once

#include "app/ui/tests/app_instance.h"
#include "app/ui/tests/page_account.h"
#include "core/testing/relay_process.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace page_harness {

// WebDriver's keys, as typed text.
inline constexpr const char *kEnter = "\xEE\x80\x87";
inline constexpr const char *kEscape = "\xEE\x80\x8C";
inline constexpr const char *kBackspace = "\xEE\x80\x83";

// Writes `png` as page-screenshots/{name}.png in the build folder, for a look.
inline void keep_screenshot(const std::string &name, const std::vector<std::uint8_t> &png) {
    std::filesystem::path out = std::filesystem::path(QUENDAL_BINARY_DIR) / "page-screenshots";
    std::filesystem::create_directories(out);
    std::ofstream(out / (name + ".png"), std::ios::binary)
        .write(reinterpret_cast<const char *>(png.data()),
               static_cast<std::streamsize>(png.size()));
}

// What the X clipboard of the display holds as text.
inline std::string clipboard() {
    std::string out;
    if (FILE *p = ::popen("xclip -o -selection clipboard 2>/dev/null", "r")) {
        std::array<char, 4096> buf{};
        std::size_t n = 0;
        while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
            out.append(buf.data(), n);
        ::pclose(p);
    }
    return out;
}

// `Suite` is the deriving class, so that every suite has a relay and a program of its own. A
// suite changes how its program starts by declaring a public `static Options options(std::string
// relay)`, and passes the relay more arguments through `static std::vector<std::string>
// relay_args()`.
template <class Suite> class PageSuite : public ::testing::Test {
protected:
    static Options options(std::string relay) { return {.relay = std::move(relay)}; }
    static std::vector<std::string> relay_args() { return {}; }

    static void SetUpTestSuite() {
        relay_dir = test_support::make_temp_dir("quendal-relay");
        std::vector<std::string> args{"--db", (relay_dir / "relay.db").string()};
        for (auto &arg : Suite::relay_args())
            args.push_back(std::move(arg));
        relay = new test_support::RelayProcess(QUENDAL_RELAY_BINARY, args);
        auto started = AppInstance::start(Suite::options(relay->base()));
        if (started)
            app = started->release();
        else
            failure = started.error();
    }
    static void TearDownTestSuite() {
        // A failed case may have lost the page (a web process that crashed or hung): the
        // program's log says what its window saw.
        const auto *suite = ::testing::UnitTest::GetInstance()->current_test_suite();
        if (app && suite && suite->failed_test_count() > 0) {
            const std::string log = app->log();
            constexpr std::size_t most = 20'000;
            std::fprintf(stderr, "the program's log%s:\n%s\n",
                         log.size() > most ? " (its end)" : "",
                         log.substr(log.size() > most ? log.size() - most : 0).c_str());
        }
        delete app;
        app = nullptr;
        delete relay;
        relay = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(relay_dir, ec);
    }
    void SetUp() override {
        ASSERT_NE(relay->port(), 0) << "the relay did not start";
        ASSERT_NE(app, nullptr) << failure;
    }

    // What a person does and sees on the suite's page. `settle_after_actions` lets the page's
    // pending answers land after every click and key (for pages on a scripted bridge).
    using json = nlohmann::json;
    // Without the suite's program (its start failed, as SetUp reports) every page call fails as
    // one to a driver that is not there: the suite's cases fail, not the whole test program.
    webdriver::Session &page() {
        static webdriver::Session *const none = new webdriver::Session("http://127.0.0.1:1", "");
        return app ? app->page() : *none;
    }

    // The element's rendered text, white space folded; "(no {css})" when there is none.
    std::string text(const std::string &css) { return folded(css, "innerText"); }
    // The element's text content (hidden parts too), white space folded.
    std::string content(const std::string &css) { return folded(css, "textContent"); }
    std::string folded(const std::string &css, const std::string &property) {
        auto r = page().execute("const e = document.querySelector(arguments[0]);"
                                "return e ? e[arguments[1]].replace(/\\s+/g, ' ').trim() : null;",
                                json::array({css, property}));
        if (!r)
            return "(" + r.error() + ")";
        return r->is_string() ? r->template get<std::string>() : "(no " + css + ")";
    }
    json js(const std::string &body, json args = json::array()) {
        auto r = page().execute(body, std::move(args));
        EXPECT_TRUE(r) << r.error();
        return r ? *r : json();
    }
    bool has(const std::string &css) {
        auto r =
            page().execute("return !!document.querySelector(arguments[0]);", json::array({css}));
        return r && *r == true;
    }
    // Runs `body` as the body of an async function in the page (its arguments are `args`); its
    // value, or {"error": text}.
    json run(const std::string &body, json args = json::array()) {
        return run_on(page(), body, std::move(args));
    }
    // The same on another instance's page.
    static json run_on(webdriver::Session &on, const std::string &body, json args = json::array()) {
        auto r =
            on.execute_async("const done = arguments[arguments.length - 1]; const args = arguments;"
                             "(async () => {" +
                                 body + "})().then(done, (e) => done({ error: String(e) }));",
                             std::move(args));
        EXPECT_TRUE(r) << r.error();
        return r ? *r : json();
    }
    // A command called as the page calls it: its answer, or {"error": text}.
    json invoke(const std::string &command, const json &args) {
        return run("return await window.__QUENDAL__.invoke(args[0], args[1]);",
                   json::array({command, args}));
    }
    // After a fatal failure the waits and actions do nothing: a page that was lost is not waited
    // on again and again.
    void wait(const std::string &script, std::chrono::seconds limit = std::chrono::seconds(30)) {
        if (HasFatalFailure())
            return;
        auto r = page().wait_until(script, limit);
        ASSERT_TRUE(r) << r.error() << "\n" << text("#app");
    }
    // Waits until the control is there and takes input (a busy screen disables it a moment).
    void wait_for(const std::string &css) {
        const std::string q = "document.querySelector(" + json(css).dump() + ")";
        wait("!!" + q + " && !" + q + ".disabled");
    }
    // The page's expression for the first element matching `css`.
    static std::string q(const std::string &css) {
        return "document.querySelector(" + json(css).dump() + ")";
    }
    // Waits until the element's text, its white space folded, is `expected`.
    void wait_text(const std::string &css, const std::string &expected,
                   std::chrono::seconds limit = std::chrono::seconds(30)) {
        wait(q(css) + "?.textContent.replace(/\\s+/g, ' ').trim() === " + json(expected).dump(),
             limit);
    }
    bool disabled(const std::string &css) {
        return js("return " + q(css) + "?.disabled ?? null;") == true;
    }
    // Clicks a control once it is scrolled into view (panels and overlays scroll).
    void press(const std::string &css) {
        wait_for(css);
        js(q(css) + ".scrollIntoView({ block: 'center' }); return 1;");
        click(css);
    }
    // Chooses a value in a select as a person does: the page hears its change event.
    void choose(const std::string &css, const std::string &value) {
        wait_for(css);
        ASSERT_EQ(
            js("const s = " + q(css) +
                   "; s.value = arguments[0];"
                   " s.dispatchEvent(new Event('change', { bubbles: true })); return s.value;",
               json::array({value})),
            value);
    }
    void click(const std::string &css) {
        if (HasFatalFailure())
            return;
        wait_for(css);
        auto e = page().find(css);
        ASSERT_TRUE(e) << css << ": " << e.error();
        (void)page().execute(kWatchClicks, json::array({css}));
        ASSERT_TRUE(page().click(*e)) << css;
        auto seen = page().execute(kClicksSeen);
        if (seen && seen->is_object()) {
            EXPECT_EQ(seen->value("reached", true), true)
                << css << " was clicked but got no click: " << seen->dump();
        }
        if (settle_after_actions)
            settle();
    }
    // A click the driver reports as made must reach the control: the page records the pointer
    // events it hears, and a lost click fails at once with where they went.
    static constexpr const char *kWatchClicks = R"(
      const describe = (t) => t && t.nodeType === 1
        ? t.tagName.toLowerCase() + (t.id ? '#' + t.id : '') +
          (t.className ? '.' + String(t.className).replace(/\s+/g, '.') : '')
        : String(t);
      if (!window.__clickWatch) {
        window.__clickWatch = true;
        for (const type of ['pointermove', 'pointerdown', 'mousedown', 'pointerup', 'mouseup',
                            'click'])
          window.addEventListener(type, (ev) => {
            const inside = !!window.__clickWant && window.__clickWant.contains(ev.target);
            if (type === 'click' && inside) window.__clickReached = true;
            window.__clickSeen.push({ type, x: ev.clientX, y: ev.clientY,
                                      target: describe(ev.target), inside,
                                      at: Math.round(performance.now()) });
          }, true);
      }
      window.__clickSeen = [];
      window.__clickReached = false;
      window.__clickWant = document.querySelector(arguments[0]);
      const r = window.__clickWant.getBoundingClientRect();
      window.__clickRect = [r.left, r.top, r.width, r.height, Math.round(performance.now()),
                            window.innerWidth, window.innerHeight];
      return 1;)";
    static constexpr const char *kClicksSeen = R"(
      const want = window.__clickWant;
      if (!want || !window.__clickSeen) return { reached: true };
      const r = want.getBoundingClientRect();
      return { reached: window.__clickReached,
               events: window.__clickSeen, before: window.__clickRect,
               after: [r.left, r.top, r.width, r.height, Math.round(performance.now())],
               connected: want.isConnected, disabled: !!want.disabled,
               focus: document.hasFocus() };)";
    void type(const std::string &css, const std::string &typed) {
        if (HasFatalFailure())
            return;
        wait_for(css);
        auto e = page().find(css);
        ASSERT_TRUE(e) << css << ": " << e.error();
        auto typing = page().type(*e, typed);
        ASSERT_TRUE(typing) << css << ": " << typing.error() << "\n" << app->log();
        if (settle_after_actions)
            settle();
    }
    // Empties the field as a person would (select all, delete), so that the page's own copy
    // of the text empties too.
    void empty(const std::string &css) {
        type(css, "\uE009a\uE000\uE003");
        wait("document.querySelector(" + json(css).dump() + ").value === ''");
    }
    void fill(const std::string &css, const std::string &typed) {
        empty(css);
        type(css, typed);
    }
    // Makes an agent called `name` set up with `provider` and `model`, and has the program Test
    // it once (`script` readies the stand-in model's answer first); an agent answers only once its
    // setup passed a Test. The agent's id, or empty after a failure.
    std::string make_tested_agent(const std::string &name, const json &provider,
                                  const std::string &model, const std::function<void()> &script) {
        json made = invoke("create_agent", json{{"name", name}});
        EXPECT_TRUE(made.contains("id")) << made;
        if (!made.contains("id"))
            return "";
        json setup = invoke("agent_setup", json{{"id", made["id"]}});
        EXPECT_TRUE(setup.is_object()) << setup;
        if (!setup.is_object())
            return "";
        setup["provider"] = provider;
        setup["model"] = model;
        json saved = invoke("set_agent_setup", json{{"id", made["id"]}, {"setup", setup}});
        EXPECT_FALSE(saved.contains("error")) << saved;
        script();
        js("window.testRun = null; window.__QUENDAL__.invoke('test_agent', { id: arguments[0] })"
           ".then((v) => { window.testRun = { ok: v }; }, (e) => { window.testRun = { error: "
           "String(e) }; }); return 1;",
           json::array({made["id"]}));
        wait("window.testRun !== null", std::chrono::seconds(180));
        json ran = js("return window.testRun;");
        EXPECT_FALSE(ran.contains("error")) << ran;
        if (HasFailure())
            return "";
        return made["id"].get<std::string>();
    }
    // Lets the page's pending answers land.
    void settle(int ms = 50) {
        ASSERT_TRUE(page().execute_async("const done = arguments[arguments.length - 1]; "
                                         "setTimeout(() => requestAnimationFrame(() => done(1)), "
                                         "arguments[0]);",
                                         json::array({ms})));
    }
    // Keeps a screenshot once the page has drawn.
    void shoot(const std::string &name) {
        ASSERT_TRUE(page().execute_async("const done = arguments[0]; requestAnimationFrame(() "
                                         "=> requestAnimationFrame(done));"));
        auto png = page().screenshot();
        ASSERT_TRUE(png) << png.error();
        keep_screenshot(name, *png);
    }
    // The id of the user's room of that name; empty when there is none.
    std::string room_id(const std::string &name) {
        json rooms = invoke("rooms", json::object());
        if (rooms.is_array())
            for (const auto &r : rooms)
                if (r["name"] == name)
                    return r["id"];
        return {};
    }
    // Makes a room through the new-room row, waits until it is the selected one, and answers
    // its id.
    std::string make_room(const std::string &name) {
        fill("#new-room", name);
        click("#new-room-make");
        wait("[...document.querySelectorAll('.room-row.on .room-name')].some((e) => "
             "e.textContent === " +
             json("# " + name).dump() + ")");
        return room_id(name);
    }
    // Signs "Ada Lovelace", ada.123, up through the browser and the screens, once per suite,
    // and waits for the main view.
    void sign_up_ada() {
        if (HasFatalFailure())
            return;
        if (!ada_signed_up) {
            ASSERT_EQ(
                page_account::sign_up(*app, relay->base(), {"ada-1", "Ada Lovelace", "ada", "123"}),
                "");
            ada_signed_up = true;
        }
        auto r =
            page().wait_until("!!document.getElementById('new-room')", std::chrono::seconds(60));
        ASSERT_TRUE(r) << text("#app") << "\n" << app->log();
    }

    // The scripted bridge: sets what a method answers, and reads its recorded calls.
    void answer(const std::string &method, const json &value) {
        js("window.answers[arguments[0]] = arguments[1]; return 1;", json::array({method, value}));
    }
    // The arguments of each recorded call of `method`, in order.
    json calls(const std::string &method) {
        return js("return window.calls.filter((c) => c[0] === arguments[0]).map((c) => "
                  "c.slice(1));",
                  json::array({method}));
    }
    void forget_calls() { js("window.calls = []; return 1;"); }

    bool settle_after_actions = false;
    static inline bool ada_signed_up = false;
    static inline std::filesystem::path relay_dir;
    static inline test_support::RelayProcess *relay = nullptr;
    static inline AppInstance *app = nullptr;
    static inline std::string failure;
};

} // namespace page_harness
