// The page's bridge object, its root's start, routing and events, and the sign-in and sign-up
// screens' fields, on the real page in the program's window. The commands behind the screens are
// stand-ins bound to the dispatcher's rows here; the bridge, the dispatcher's argument reading and
// the events from worker threads are the program's own.
#include "app/common/ui_error.h"
#include "app/shell/lib.h"
#include "app/state/state.h"
#include "app/testing/app_fixture.h"
#include "desktop/app.h"
#include "desktop/bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {

using dispatcher::Args;
using dispatcher::Result;
using nlohmann::json;
using namespace std::chrono_literals;

// Builds a status with all its keys and then lets `extra` replace some. For example,
// status_of("ready", {{"name", "Ada"}}) has the name Ada while nickname, email and message stay
// null.
json status_of(const std::string &stage, json extra = json::object()) {
    json s = {{"stage", stage},           {"name", nullptr},
              {"nickname", nullptr},      {"server", "https://relay.example.org"},
              {"email", nullptr},         {"message", nullptr},
              {"startOverPending", false}};
    for (auto &[k, v] : extra.items())
        s[k] = v;
    return s;
}

// The status the page reads, changeable by the test, and a gate that holds its answer.
struct Status {
    std::mutex mutex;
    json value = status_of("login");
    std::atomic<bool> hold{false};
    std::atomic<int> reads{0};
    void set(json v) {
        std::lock_guard lock(mutex);
        value = std::move(v);
    }
    dispatcher::Command command() {
        // The command keeps a pointer to this Status, so the Status has to outlive the binding. In
        // the tests it is a member of the fixture, while the bindings are locals of the test body
        // and go first.
        return [this](const Args &) -> Result {
            // Counted before the gate, so a test can see that a read has begun while its answer is
            // still held back.
            ++reads;
            // The wait is done without the lock, so set() can still run meanwhile. The answer is
            // the value at the time of release, not at the time of the call.
            while (hold)
                std::this_thread::sleep_for(5ms);
            std::lock_guard lock(mutex);
            return value;
        };
    }
};

// The calls that reached stand-in rows, in order, with their read arguments.
struct Calls {
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> seen;
    void add(std::string name, json args) {
        std::lock_guard lock(mutex);
        seen.emplace_back(std::move(name), std::move(args));
    }
    std::vector<std::pair<std::string, json>> take() {
        std::lock_guard lock(mutex);
        // Empties the list as it hands it over, so each take() gives only the calls since the last
        // one.
        return std::exchange(seen, {});
    }
};

// Emits from a thread of its own, as the program's background work does.
void emit_from_worker(const std::string &event, const json &payload) {
    // The payload is passed as JSON text, so nullptr goes out as null. Joining at once means the
    // emit has returned before the test goes on, which keeps several emits in order.
    std::thread([&] { desktop::emit(event, payload.dump()); }).join();
}

class PageRoot : public ::testing::Test {
protected:
    void SetUp() override {
        app = &app_fixture::App::get();
        ASSERT_TRUE(app->started()) << app->failure();
    }
    // The next suite finds the page as the program shows it.
    void TearDown() override {
        if (app && app->started())
            app->reload();
    }

    json js(const std::string &body) {
        auto r = app->script(body);
        EXPECT_TRUE(r) << r.error();
        return r ? json::parse(*r) : json();
    }
    // Polls `condition` (a page expression) every 25 ms.
    bool wait(const std::string &condition, std::chrono::milliseconds timeout = 10s) {
        // The polling runs inside the page, so the condition is pasted as code and not quoted. The
        // script is allowed 5 seconds more than the loop, so that on a timeout the page can still
        // answer false by itself. A script that fails also counts as false.
        auto r = app->script("const until = Date.now() + " + std::to_string(timeout.count()) +
                                 "; while (Date.now() < until) { if (" + condition +
                                 ") return true; await new Promise((r) => setTimeout(r, 25)); }"
                                 " return false;",
                             timeout + 5s);
        return r && *r == "true";
    }
    std::string text(const std::string &css) {
        // Runs of white space become one space, so a text spread over several elements compares as
        // one line. A missing element gives a text such as "(no #server)", which makes the failed
        // comparison readable.
        json t = js("const e = document.querySelector(" + json(css).dump() +
                    "); return e ? e.innerText.replace(/\\s+/g, ' ').trim() : null;");
        return t.is_string() ? t.get<std::string>() : "(no " + css + ")";
    }
    bool exists(const std::string &css) {
        return js("return document.querySelector(" + json(css).dump() + ") !== null;") == true;
    }
    // Types `typed` one character at a time, as keys would.
    void type(const std::string &css, const std::string &typed) {
        // Each character is added to the field's present value and followed by an input event,
        // then a zero timeout lets the page react, perhaps rewriting the value, before the next
        // character. The text is added to what is already there, so clear() has to come first
        // where the field may be filled.
        js("const e = document.querySelector(" + json(css).dump() + "); e.focus();" +
           "for (const c of " + json(typed).dump() +
           ") { e.value += c; e.dispatchEvent(new Event('input', {bubbles: true})); "
           "await new Promise((r) => setTimeout(r, 0)); } return 1;");
    }
    void clear(const std::string &css) {
        js("const e = document.querySelector(" + json(css).dump() +
           "); e.value = ''; e.dispatchEvent(new Event('input', {bubbles: true})); return 1;");
    }
    void click(const std::string &css) {
        // A missing element makes the script throw, which js() records as a failure; there is no
        // silent miss.
        js("document.querySelector(" + json(css).dump() + ").click(); return 1;");
    }
    bool disabled(const std::string &css) {
        return js("return document.querySelector(" + json(css).dump() + ").disabled;") == true;
    }
    std::string value(const std::string &css) {
        return js("return document.querySelector(" + json(css).dump() + ").value;");
    }
    // Loads the page afresh and waits until its start has ended.
    void restart() {
        // Both halves of the condition are needed: right after the load the root may still be
        // empty, and then there is no .boot element either.
        ASSERT_TRUE(app->reload());
        ASSERT_TRUE(wait("document.getElementById('app').childElementCount > 0 && "
                         "!document.querySelector('.boot')"));
    }

    app_fixture::App *app = nullptr;
    Status status;
    Calls calls;
};

// What the page sends for each method: the dispatcher's row, the method's name in camel case,
// its keys in order, and values of the row's types.
TEST_F(PageRoot, TheMethodTableIsTheDispatchersRowsAndSendsItsKeys) {
    restart(); // the page's own start has made its calls
    json table = js("const m = await import('/api.js'); return m.methods;");
    ASSERT_TRUE(table.is_array());
    const auto &rows = dispatcher::rows();
    ASSERT_EQ(table.size(), rows.size());
    EXPECT_EQ(rows.size(), 115u);

    // Drops an underscore and raises the letter after it, so own_names becomes ownNames. An
    // underscore at the very end is kept, as no letter follows. The cast is there because toupper
    // takes no negative char values.
    auto camel = [](std::string_view snake) {
        std::string out;
        for (std::size_t i = 0; i < snake.size(); ++i)
            if (snake[i] == '_' && i + 1 < snake.size())
                out += static_cast<char>(std::toupper(static_cast<unsigned char>(snake[++i])));
            else
                out += snake[i];
        return out;
    };
    // Every row once, with the same keys in the same order; optional keys only where the row
    // takes null.
    std::map<std::string, const dispatcher::Row *> by_method;
    for (const auto &row : rows)
        by_method[camel(row.name)] = &row;
    std::set<std::string> named;
    json calls_to_make = json::array();
    // An entry is the method's name followed by its keys. The two tables have the same length, so
    // if no method comes twice and each one finds its row, no row can be left out.
    for (const json &entry : table) {
        std::string method = entry[0];
        ASSERT_TRUE(named.insert(method).second) << method << " twice";
        auto it = by_method.find(method);
        ASSERT_NE(it, by_method.end()) << method << " is no command of the dispatcher";
        const dispatcher::Row &row = *it->second;
        // Has to stop the test on a mismatch, as the loop below takes entry[i + 1] for each
        // argument of the row.
        ASSERT_EQ(entry.size() - 1, row.args.size()) << method;
        json values = json::array();
        json expected = json::object();
        for (std::size_t i = 0; i < row.args.size(); ++i) {
            std::string key = entry[i + 1];
            // A question mark at the end marks a key the page may leave out: "room?" is compared
            // with the row's "room" after the mark is cut off.
            bool optional = key.ends_with('?');
            if (optional)
                key.pop_back();
            EXPECT_EQ(key, row.args[i].key) << method;
            using dispatcher::Type;
            Type type = row.args[i].type;
            if (optional) {
                EXPECT_TRUE(type == Type::text_or_null || type == Type::u32_or_null) << method;
            }
            json v;
            // Makes a value of the row's type. Texts carry their key, so displayName gets
            // "v-displayName", and two texts sent under each other's keys would be noticed.
            switch (type) {
            case Type::text:
            case Type::text_or_null:
                v = "v-" + key;
                break;
            case Type::texts:
                v = json::array({"a", "b"});
                break;
            case Type::index:
            case Type::u32:
            case Type::u32_or_null:
                v = 7;
                break;
            case Type::flag:
                v = true;
                break;
            case Type::object:
                v = json{{"folders", json::array()}};
                break;
            }
            values.push_back(v);
            expected[key] = v;
        }
        // Four parts, used by position later: the page's method and its values for the script,
        // then the command and the arguments that should arrive.
        calls_to_make.push_back({method, values, std::string(row.name), expected});
    }

    // The calls as they reach the program's side of the bridge.
    std::vector<std::pair<std::string, json>> arrived;
    // Takes the dispatcher's place, so the calls are only recorded and answered with null, and
    // none of the commands does its work. The handler refers to the local `arrived`, so it must be
    // replaced before this test body ends.
    desktop::set_invoke_handler([&](desktop::Invoke &call) {
        arrived.emplace_back(call.command, call.args);
        call.resolver.resolve("null");
        return true;
    });
    // The script takes only the first two parts of each entry and ignores the rest. Each call is
    // awaited, so `arrived` has the order of the table, with the seven extra calls at its end.
    json shape = js(R"(
        const { openApi } = await import('/api.js');
        const api = await openApi();
        const calls = )" +
                    calls_to_make.dump() +
                    R"(;
        for (const [method, values] of calls) await api[method](...values);
        // Optional keys left out, or given as null, arrive as null.
        await api.signup('Ada', 'ada.123');
        await api.ownNames();
        await api.addProvider('ollama', null);
        await api.faultReportText(undefined);
        await api.search('cats');
        await api.setRoomInView(null);
        await api.setAgentCeiling('r', null);
        const names = Object.keys(api);
        return { names, functions: names.every((n) => typeof api[n] === 'function') };
    )");
    // Puts the program's own dispatch back before the checks that can end the test early. The
    // pointer is captured by value, as the handler stays in use after this function's locals are
    // gone.
    lib::Shell *shell = &app->shell();
    desktop::set_invoke_handler(
        [shell](desktop::Invoke &call) { return shell->dispatcher.dispatch(call); });

    // The seven are the calls with missing or null arguments at the end of the script. The count
    // must hold before the loop indexes `arrived` and the last seven are cut off.
    ASSERT_EQ(arrived.size(), calls_to_make.size() + 7);
    for (std::size_t i = 0; i < calls_to_make.size(); ++i) {
        EXPECT_EQ(json(arrived[i].first), calls_to_make[i][2]);
        EXPECT_EQ(arrived[i].second, calls_to_make[i][3]) << arrived[i].first;
        // The dispatcher reads what the page sent.
        const dispatcher::Row *row = dispatcher::find_row(arrived[i].first);
        ASSERT_NE(row, nullptr);
        // Closes the circle: the arguments the page sent must also be accepted by the dispatcher's
        // own reading for that row.
        EXPECT_TRUE(dispatcher::read_args(*row, arrived[i].second)) << arrived[i].first;
    }
    std::vector<std::pair<std::string, json>> nulls(arrived.end() - 7, arrived.end());
    std::vector<std::pair<std::string, json>> want = {
        {"signup", {{"displayName", "Ada"}, {"nickname", "ada.123"}, {"invitation", nullptr}}},
        {"own_names", {{"room", nullptr}}},
        {"add_provider", {{"kind", "ollama"}, {"baseUrl", nullptr}, {"key", nullptr}}},
        {"fault_report_text", {{"note", nullptr}}},
        {"search", {{"query", "cats"}, {"room", nullptr}}},
        {"set_room_in_view", {{"room", nullptr}}},
        {"set_agent_ceiling", {{"room", "r"}, {"perMinute", nullptr}}},
    };
    EXPECT_EQ(nulls, want);

    // 115 methods and the seven subscriptions between applyKeep and agents.
    ASSERT_TRUE(shape["functions"] == true);
    const json &names = shape["names"];
    ASSERT_EQ(names.size(), 122u);
    // Gives a name's position among the object's keys. A name that is not there gives the length
    // of the list, 122.
    auto at = [&](const char *n) {
        return std::find(names.begin(), names.end(), n) - names.begin();
    };
    // The subscriptions have to stand together: onChanged right after applyKeep, and exactly these
    // seven names, in this order, up to agents.
    EXPECT_EQ(at("onChanged"), at("applyKeep") + 1);
    EXPECT_EQ(
        json(std::vector<json>(names.begin() + at("onChanged"), names.begin() + at("agents"))),
        json({"onChanged", "onError", "onConnection", "onLink", "onAttachments", "onFocusMessage",
              "onOpenMessage"}));
}

TEST_F(PageRoot, SubscriptionsHandOnTheirPayloadsAndEndWhenAsked) {
    // The callbacks' list and the functions that end the subscriptions are put on window because
    // each js() call has its own scope and later calls need them. For "changed" only the number of
    // arguments is kept, which must be 0: its payload is not handed on.
    json got = js(R"(
        const { openApi } = await import('/api.js');
        const api = await openApi();
        const seen = [];
        const ends = [
          await api.onChanged((...a) => seen.push(['changed', a.length])),
          await api.onError((t) => seen.push(['error', t])),
          await api.onConnection((p) => seen.push(['connection', p])),
          await api.onLink((p) => seen.push(['link', p])),
          await api.onAttachments((p) => seen.push(['attachments', p])),
        ];
        window.testSeen = seen;
        window.testEnds = ends;
        return ends.map((e) => typeof e);
    )");
    EXPECT_EQ(got, json::array({"function", "function", "function", "function", "function"}));
    emit_from_worker("changed", nullptr);
    emit_from_worker("error", "plain text");
    // An error payload that is not a text still reaches the callback as text, namely as the JSON
    // of the object.
    emit_from_worker("error", json{{"not", "text"}});
    emit_from_worker("connection", {{"state", "reconnecting"}, {"message", "m"}});
    emit_from_worker("link", {{"step", 1}});
    emit_from_worker("attachments", {{"room", "r"}});
    ASSERT_TRUE(wait("window.testSeen.length >= 6"));
    EXPECT_EQ(js("return window.testSeen;"), json::parse(R"([
        ["changed", 0], ["error", "plain text"], ["error", "{\"not\":\"text\"}"],
        ["connection", {"state": "reconnecting", "message": "m"}],
        ["link", {"step": 1}], ["attachments", {"room": "r"}]])"));
    // The list is emptied by its length and not replaced, because the callbacks hold on to that
    // same array; with a new one the check for 0 below would prove nothing. The pause leaves time
    // for the ends to take effect before the next emits.
    js("window.testEnds.forEach((end) => end()); window.testSeen.length = 0; "
       "await new Promise((r) => setTimeout(r, 200)); return 1;");
    emit_from_worker("changed", nullptr);
    emit_from_worker("error", "after the end");
    js("await new Promise((r) => setTimeout(r, 300)); return 1;");
    EXPECT_EQ(js("return window.testSeen.length;"), 0);
}

// A frame of the page's own origin gets no bridge object: there the page is as in an ordinary
// browser.
TEST_F(PageRoot, OutsideTheAppTheSignInScreenShowsWhyAndItsButtonsDoNothing) {
    restart();
    // The frame has the page's own origin, so the test can look into its document from outside. It
    // is polled up to 400 times at 25 ms, about 10 seconds, until the note shows. After the click,
    // a missing .wait element shows that no sign-in was begun.
    json got = js(R"(
        const frame = document.createElement('iframe');
        frame.src = '/index.html';
        document.body.append(frame);
        const doc = () => frame.contentDocument;
        for (let i = 0; i < 400 && !doc()?.querySelector('.note.bad'); ++i)
          await new Promise((r) => setTimeout(r, 25));
        doc().getElementById('login-google').click();
        await new Promise((r) => setTimeout(r, 300));
        const shown = {
          bridge: !!frame.contentWindow.__QUENDAL__,
          note: doc().querySelector('.note.bad').textContent,
          buttons: !!doc().getElementById('login-google') && !doc().querySelector('.wait'),
        };
        frame.remove();
        return shown;
    )");
    EXPECT_EQ(
        got,
        json::parse(
            R"({"bridge": false, "note": "Error: quendal must run inside its app", "buttons": true})"));
}

TEST_F(PageRoot, RoutingFollowsEveryStageAndChangedReadsTheStatusAgain) {
    auto bound = app->bind("status", status.command());
    auto digits = app->bind("suggest_digits", [](const Args &) -> Result { return "042"; });
    auto devices = app->bind("device_name", [](const Args &) -> Result { return "laptop"; });
    // Closed before the reload, so that the page's first status read hangs and the starting screen
    // stays up long enough to be looked at.
    status.hold = true;
    ASSERT_TRUE(app->reload());
    ASSERT_TRUE(wait("document.querySelector('.boot') !== null"));
    EXPECT_EQ(text(".boot"), "Starting quendal…");
    status.hold = false;
    ASSERT_TRUE(wait("!!document.getElementById('login-google')")) << text("#app");
    EXPECT_EQ(text(".brand h1"), "quendal");
    EXPECT_EQ(text(".tagline"), "People and their agents talk in shared rooms.");
    EXPECT_EQ(text("#login-github"), "Continue with GitHub");

    // Neighbouring cases must lead to different screens, since the wait is only for an element to
    // exist. The ready stage and the unknown stage both show #you-name, so the login case stands
    // between them. The two also show the row's texts: "AL" for two names, "A" for one, and a
    // nickname equal to the name is not repeated.
    struct Case {
        json status;
        std::string shown;    // an element that only that screen has
        std::string css;      // and a text of it
        std::string expected; //
    } cases[] = {
        {status_of("signup", {{"email", "ada@example.org"}}), "#namepart", ".card p",
         "Your login verified ada@example.org. Choose the names people will see."},
        {status_of("link", {{"message", "This account already exists. Add this computer from one "
                                        "of your other devices (Settings → Devices → Link a "
                                        "device)."}}),
         "#link-message", "#link-message",
         "This account already exists. Add this computer from one of your other devices "
         "(Settings → Devices → Link a device)."},
        {status_of("ready", {{"name", "Ada Lovelace"}, {"nickname", "ada.123"}}), "#you-name",
         ".you-row", "AL Ada Lovelace ada.123"},
        {status_of("login"), "#login-google", "#login-google", "Continue with Google"},
        {status_of("somewhere-new", {{"name", "Ada"}, {"nickname", "Ada"}}), "#you-name",
         ".you-row", "A Ada"},
    };
    for (const Case &c : cases) {
        // The status is changed before the event goes out, because "changed" carries no status;
        // the page answers it by reading again.
        status.set(c.status);
        emit_from_worker("changed", nullptr);
        ASSERT_TRUE(wait("!!document.querySelector(" + json(c.shown).dump() + ")"))
            << c.status.dump() << "\n"
            << text("#app");
        EXPECT_EQ(text(c.css), c.expected) << c.status.dump();
    }
}

// Reads started by "changed" overlap; an older answer that comes later is dropped.
TEST_F(PageRoot, TheNewestStatusReadWins) {
    auto bound = app->bind("status", status.command());
    status.set(status_of("login"));
    restart();
    std::atomic<int> reads{0};
    // The first read sleeps 800 ms and then gives the old sign-up status, while the second answers
    // ready at once, so the answers arrive in the opposite order to the reads.
    auto racing = app->bind("status", [&](const Args &) -> Result {
        if (++reads == 1) {
            std::this_thread::sleep_for(800ms);
            return status_of("signup", {{"email", "old@example.org"}});
        }
        return status_of("ready", {{"name", "Ada"}});
    });
    auto digits = app->bind("suggest_digits", [](const Args &) -> Result { return "042"; });
    emit_from_worker("changed", nullptr);
    // The second event is sent only once the first read is known to be running; otherwise it would
    // not be certain that the two reads overlap.
    ASSERT_TRUE(desktop::iterate_until([&] { return reads == 1; }, 5s));
    emit_from_worker("changed", nullptr);
    ASSERT_TRUE(wait("!!document.getElementById('you-name')"));
    // Longer than the 800 ms of the slow read, so the old answer has come in by now and had its
    // chance to replace the screen.
    js("await new Promise((r) => setTimeout(r, 1200)); return 1;");
    EXPECT_EQ(reads, 2);
    EXPECT_TRUE(exists("#you-name"));
    EXPECT_FALSE(exists("#namepart"));
}

TEST_F(PageRoot, AnErrorFromAWorkerShowsAlsoBeforeTheFirstStatusAnswer) {
    auto bound = app->bind("status", status.command());
    status.set(status_of("login"));
    // Held from before the reload, so the error below reaches a page that has no status yet.
    status.hold = true;
    int before = status.reads;
    ASSERT_TRUE(app->reload());
    // The status is read once the three subscriptions are in place.
    ASSERT_TRUE(desktop::iterate_until([&] { return status.reads > before; }, 10s));
    std::thread([] {
        ui_error::emit_error("syncing failed: 00112233445566778899aabbccddeeff");
    }).join();
    ASSERT_TRUE(wait("document.querySelector('.boot') !== null"));
    // Gives the event time to reach the page while the status is still held, so the error really
    // comes before the first answer.
    js("await new Promise((r) => setTimeout(r, 200)); return 1;");
    status.hold = false;
    ASSERT_TRUE(wait("!!document.querySelector('.note.bad')")) << text("#app");
    // The run of 32 hex digits in the emitted text is replaced by "(id hidden)" on the way to the
    // page; the words before it stay.
    EXPECT_EQ(text(".note.bad"), "syncing failed: (id hidden)");
    EXPECT_TRUE(exists("#login-google"));

    // On the shown screen, whichever it is; moving to another screen keeps the text.
    status.set(status_of("ready", {{"name", "Ada"}}));
    emit_from_worker("changed", nullptr);
    ASSERT_TRUE(wait("!!document.getElementById('you-name')"));
    EXPECT_EQ(text("#error-text"), "syncing failed: (id hidden)");
    // A later error takes the place of the earlier one; the two are not put together.
    std::thread([] { ui_error::emit_error("the backup could not be written: disk full"); }).join();
    ASSERT_TRUE(wait("document.querySelector('.note.bad').textContent.includes('disk full')"));
    EXPECT_EQ(text("#error-text"), "the backup could not be written: disk full");
}

TEST_F(PageRoot, AFailedFirstStatusShowsTheSignInScreenWithItsTextAndTheDefaultServer) {
    // The first read answers with an error and not a status, so there is neither a stage nor a
    // server address for the page to use.
    auto bound = app->bind("status", [](const Args &) -> Result {
        return std::unexpected(ui_error::UiError("the local store is not open"));
    });
    restart();
    EXPECT_EQ(text(".note.bad"), "the local store is not open");
    click("#server-toggle");
    ASSERT_TRUE(wait("!!document.getElementById('server')"));
    // No address came with the failed answer, so the field must start from the page's own default,
    // which has to agree with the program's constant.
    EXPECT_EQ(value("#server"), state::default_server);
}

TEST_F(PageRoot, TheConnectionTextStaysUntilTheNextEventAndConnectedAgainClears4000MsLater) {
    auto bound = app->bind("status", status.command());
    status.set(status_of("ready", {{"name", "Ada"}}));
    restart();
    ASSERT_TRUE(exists("#you-name"));
    EXPECT_FALSE(exists("#connection"));
    const json lost = {{"state", "reconnecting"}, {"message", "connection lost, reconnecting"}};
    const json again = {{"state", "connected"}, {"message", "connected again"}};
    auto pause = [&](int ms) {
        js("await new Promise((r) => setTimeout(r, " + std::to_string(ms) + ")); return 1;");
    };

    emit_from_worker("connection", lost);
    ASSERT_TRUE(wait("!!document.getElementById('connection')"));
    // Longer than the 4000 ms after which "connected again" goes, so a loss text put under the
    // same timer would be gone by the time it is read.
    pause(4500);
    EXPECT_EQ(text("#connection"), "connection lost, reconnecting");

    // Two "connected" 2000 ms apart: shown until 4000 ms after the second.
    emit_from_worker("connection", again);
    ASSERT_TRUE(wait("document.getElementById('connection')?.textContent === 'connected again'"));
    pause(2000);
    emit_from_worker("connection", again);
    // Taken just after the second "connected" was emitted, so it can be a little later than the
    // page's own timer start. That is why the check below asks for 3900 ms and not the full 4000.
    js("window.testAgainAt = Date.now(); return 1;");
    // Now about 5000 ms after the first "connected" but 3000 after the second: a timer left over
    // from the first would already have cleared the text.
    pause(3000);
    EXPECT_EQ(text("#connection"), "connected again");
    ASSERT_TRUE(wait("!document.getElementById('connection')", 3000ms));
    json after = js("return Date.now() - window.testAgainAt;");
    EXPECT_GE(after.get<int>(), 3900);

    // A loss within 4000 ms of "connected" cancels the clearing.
    emit_from_worker("connection", again);
    pause(1000);
    emit_from_worker("connection", lost);
    // About 5000 ms after "connected" by now, so a clearing that had not been cancelled would have
    // removed the loss text.
    pause(4000);
    EXPECT_EQ(text("#connection"), "connection lost, reconnecting");
}

TEST_F(PageRoot, SignInCallsSetServerOnlyForAChangedAddressAndStopsWhenItIsRefused) {
    auto bound = app->bind("status", status.command());
    // Holds the login command open, so the waiting block stays on the screen while it is looked
    // at.
    std::atomic<bool> release{false};
    auto set_server = app->bind("set_server", [&](const Args &a) -> Result {
        // Recorded before the address is judged, so a refused call appears in the list too.
        calls.add("set_server", a.text("server"));
        if (a.text("server").starts_with("http://192."))
            return std::unexpected(ui_error::UiError("that server is refused"));
        return nullptr;
    });
    auto login = app->bind("login", [&](const Args &a) -> Result {
        calls.add("login", a.text("provider"));
        while (!release)
            std::this_thread::sleep_for(5ms);
        return nullptr;
    });
    status.set(status_of("login", {{"server", "http://127.0.0.1:9"}}));
    restart();

    // Each case has the text typed, the button pressed, the calls that must arrive in that order,
    // and the error shown, if there is one. An empty or blank field and the present address with
    // spaces around it count as no change. A new address is sent without the spaces but with its
    // closing slash, and a refused one must not be followed by a login.
    struct Case {
        const char *typed; // nullptr: the field is never opened
        const char *button;
        std::vector<std::pair<std::string, json>> calls;
        const char *error;
    } cases[] = {
        {nullptr, "#login-google", {{"login", "google"}}, ""},
        {"", "#login-github", {{"login", "github"}}, ""},
        {"   ", "#login-google", {{"login", "google"}}, ""},
        {" http://127.0.0.1:9 ", "#login-google", {{"login", "google"}}, ""},
        {" http://127.0.0.1:10/ ",
         "#login-github",
         {{"set_server", "http://127.0.0.1:10/"}, {"login", "github"}},
         ""},
        {"http://192.168.1.5:8080",
         "#login-google",
         {{"set_server", "http://192.168.1.5:8080"}},
         "that server is refused"},
    };
    for (const Case &c : cases) {
        restart();
        if (c.typed) {
            click("#server-toggle");
            ASSERT_TRUE(wait("!!document.getElementById('server')"));
            EXPECT_EQ(text("#server-toggle"), "Hide the server address");
            EXPECT_EQ(js("return "
                         "document.getElementById('server-toggle').getAttribute('aria-expanded');"),
                      "true");
            EXPECT_EQ(value("#server"), "http://127.0.0.1:9");
            clear("#server");
            type("#server", c.typed);
        }
        // Closed again before the click, as the case before left it open and the login would then
        // return at once, perhaps before the waiting block was seen.
        release = false;
        click(c.button);
        // The refused address has set_server as its last expected call, so no waiting block is
        // looked for there.
        bool logs_in = c.calls.back().first == "login";
        if (logs_in) {
            // While the browser sign-in runs, the buttons give way to the waiting block.
            ASSERT_TRUE(wait("!!document.querySelector('.wait')"));
            EXPECT_FALSE(exists("#login-google"));
            EXPECT_FALSE(exists("#login-github"));
            EXPECT_EQ(text(".wait"), "Finish in your browser The page opened there asks who you "
                                     "are; this window waits for it. Cancel");
        }
        // Lets the held login return, after which the sign-in buttons must be back. In the refused
        // case no login is waiting and this changes nothing.
        release = true;
        ASSERT_TRUE(wait("!!document.getElementById('login-google')"));
        if (*c.error) {
            ASSERT_TRUE(wait("!!document.querySelector('.note.bad')"));
            EXPECT_EQ(text(".note.bad"), c.error);
            // After a refusal the field stays open with the address as it was typed, so it can be
            // corrected.
            EXPECT_EQ(value("#server"), c.typed);
        } else {
            EXPECT_FALSE(exists(".note.bad"));
        }
        EXPECT_EQ(calls.take(), c.calls) << (c.typed ? c.typed : "(field never opened)");
    }
    // The field hides again.
    click("#server-toggle");
    ASSERT_TRUE(wait("!document.getElementById('server')"));
    EXPECT_EQ(text("#server-toggle"), "Use another server");
    EXPECT_EQ(js("return document.getElementById('server-toggle').getAttribute('aria-expanded');"),
              "false");
}

TEST_F(PageRoot, SignUpFieldsShapeWhatIsTypedAndGateTheButton) {
    auto bound = app->bind("status", status.command());
    // Counts the draws of digits: the first gives 042 and later ones 777, so both the count and
    // the field show when new digits were asked for.
    std::atomic<int> suggested{0};
    auto digits = app->bind(
        "suggest_digits", [&](const Args &) -> Result { return ++suggested == 1 ? "042" : "777"; });
    auto signup = app->bind("signup", [&](const Args &a) -> Result {
        json inv = a.text_or_null("invitation") ? json(*a.text_or_null("invitation")) : json();
        // An invitation that arrives as null is recorded as null, which keeps it apart from an
        // empty text. The command then refuses, so the screen stays and its fields can be checked.
        calls.add("signup", {a.text("displayName"), a.text("nickname"), inv});
        return std::unexpected(ui_error::UiError("the relay refused the sign-up: nope"));
    });
    status.set(status_of("signup", {{"email", "ada@example.org"}}));
    restart();
    ASSERT_TRUE(exists("#namepart"));
    ASSERT_TRUE(wait("document.getElementById('digits').value === '042'"));
    EXPECT_EQ(text("#create-account"), "Create my account");
    EXPECT_TRUE(disabled("#create-account"));

    // Capitals are turned into small letters as they are typed, and the underscore and the digit
    // are kept.
    type("#namepart", "Name_7");
    EXPECT_EQ(value("#namepart"), "name_7");
    clear("#digits");
    // Puts the whole text in with one edit, as pasting would, where type() goes character by
    // character. The letter is dropped and the rest cut to three digits, so 12a45 becomes 124.
    js("const e = document.getElementById('digits'); e.focus(); "
       "document.execCommand('insertText', false, '12a45'); return 1;");
    EXPECT_EQ(value("#digits"), "124");
    EXPECT_EQ(text("#nickname-live"),
              "Your nickname: name_7.124 — unique and fixed; people find you by it.");

    // The live line and the button are judged apart: a blank display name or an empty name part
    // keeps the button off without marking the line invalid. The name part starts with a letter
    // and has 2 to 24 characters, so the alphabet up to x passes and up to y fails. Exactly three
    // digits are needed.
    struct Case {
        const char *display;
        const char *name_part;
        const char *digits;
        bool invalid; // the live line
        bool enabled; // the button
    } cases[] = {
        {"Ada", "a", "123", true, false},
        {"Ada", "ab", "123", false, true},
        {"   ", "ab", "123", false, false},
        {"Ada", "1ab", "123", true, false},
        {"Ada", "_ab", "123", true, false},
        {"Ada", "ab", "12", true, false},
        {"Ada", "abcdefghijklmnopqrstuvwx", "123", false, true},
        {"Ada", "abcdefghijklmnopqrstuvwxy", "123", true, false},
        {"Ada", "a-b_c9", "000", false, true},
        {"Ada", "", "123", false, false},
    };
    for (const Case &c : cases) {
        // The fields keep their text from case to case and type() only adds to it, so all three
        // are emptied first.
        for (const char *f : {"#display", "#namepart", "#digits"})
            clear(f);
        type("#display", c.display);
        type("#namepart", c.name_part);
        type("#digits", c.digits);
        EXPECT_EQ(js("return document.getElementById('nickname-live').classList.contains("
                     "'invalid');"),
                  c.invalid)
            << c.name_part << "." << c.digits;
        EXPECT_EQ(!disabled("#create-account"), c.enabled) << c.name_part << "." << c.digits;
    }
    clear("#namepart");
    clear("#digits");
    // With both parts empty the live line shows a sample nickname in their place.
    EXPECT_EQ(text("#nickname-live b"), "name.000");

    // A refusal other than a taken nickname: shown as it is, every field kept, no new digits.
    for (const char *f : {"#display", "#namepart", "#digits"})
        clear(f);
    type("#display", " Ada L ");
    type("#namepart", "ada");
    type("#digits", "321");
    type("#invitation", "   ");
    click("#create-account");
    ASSERT_TRUE(wait("!!document.querySelector('.note.bad')"));
    EXPECT_EQ(text(".note.bad"), "the relay refused the sign-up: nope");
    // The display name is sent with its spaces as typed, the name part and digits are joined by a
    // dot, and an invitation of blanks only is sent as null.
    EXPECT_EQ(calls.take(), (std::vector<std::pair<std::string, json>>{
                                {"signup", {" Ada L ", "ada.321", nullptr}}}));
    EXPECT_EQ(value("#display"), " Ada L ");
    EXPECT_EQ(value("#namepart"), "ada");
    EXPECT_EQ(value("#digits"), "321");
    EXPECT_EQ(value("#invitation"), "   ");
    // Still only the draw made when the screen opened: this refusal must not change the digits the
    // user chose.
    EXPECT_EQ(suggested, 1);

    // "New digits" draws again.
    click("#new-digits");
    ASSERT_TRUE(wait("document.getElementById('digits').value === '777'"));
    // Exactly one more draw for one click.
    EXPECT_EQ(suggested, 2);

    // A taken nickname draws new digits by itself and keeps the note.
    auto taken = app->bind("signup", [&](const Args &a) -> Result {
        json inv = a.text_or_null("invitation") ? json(*a.text_or_null("invitation")) : json();
        calls.add("signup", {a.text("displayName"), a.text("nickname"), inv});
        return std::unexpected(
            ui_error::UiError("the sign-up was refused: that nickname is taken"));
    });
    // Replaced by digits that no draw returns, so the 777 waited for below can only come from a
    // new draw and not from the button pressed earlier.
    clear("#digits");
    type("#digits", "555");
    clear("#invitation");
    type("#invitation", "  inv-1 ");
    click("#create-account");
    ASSERT_TRUE(wait("document.getElementById('digits').value === '777'"));
    // The third draw, made without a click. The note must still be there after it, so drawing
    // digits may not clear the error.
    EXPECT_EQ(suggested, 3);
    EXPECT_EQ(text(".note.bad"), "the sign-up was refused: that nickname is taken");
    // The call still carried the digits typed, 555; the new ones only fill the field and nothing
    // is sent again. The invitation loses the spaces around it, unlike the display name.
    EXPECT_EQ(calls.take(), (std::vector<std::pair<std::string, json>>{
                                {"signup", {" Ada L ", "ada.555", "inv-1"}}}));
    EXPECT_EQ(value("#namepart"), "ada");
    EXPECT_EQ(value("#display"), " Ada L ");
}

} // namespace
