// The main view's frame. `MainFrame` draws MainView with a scripted bridge object, whose
// answers each test sets, for the cases the relay cannot easily make (banners of broken rooms,
// failures, panels' reads); `MainScreen` is the real program and relay with an account made
// through the sign-in and sign-up screens; `BritishTimes` runs the time functions under another
// locale. Time zones are pinned, so the texts are fixed.
#include "app/ui/tests/page_account.h"
#include "app/ui/tests/page_peers.h"
#include "app/ui/tests/page_suite.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;

// 2026-03-04 09:41 in New York (UTC-5 then).
constexpr long long kMarch4 = 1772635260000LL;

// The scripted bridge object: every method of api.js' table, answering from window.answers (a
// value, a function of the arguments, or {reject: text}; none: the program's "not built yet");
// every call is recorded in window.calls; the subscriptions' callbacks are kept in
// window.handlers. window.draw(props) draws MainView again with changed properties.
const char *kScripted = R"(
  const done = arguments[arguments.length - 1];
  (async () => {
    const { html, render } = await import('/vendor/preact.js');
    const { methods } = await import('/api.js');
    const { MainView } = await import('/main_view.js');
    window.calls = [];
    window.answers = arguments[0];
    window.handlers = {};
    const api = {};
    for (const [method] of methods)
      api[method] = (...args) => {
        window.calls.push([method, ...args]);
        const a = window.answers[method];
        if (a === undefined)
          return Promise.reject('the command ' + method + ' is not built yet');
        if (a && a.reject) return Promise.reject(a.reject);
        return Promise.resolve(typeof a === 'function' ? a(...args) : structuredClone(a));
      };
    for (const s of ['onChanged', 'onError', 'onConnection', 'onLink', 'onAttachments'])
      api[s] = async (callback) => {
        window.handlers[s] = callback;
        return () => { window.ended = (window.ended || 0) + 1; };
      };
    let props = { api, name: 'Ada Lovelace', nickname: 'ada.042', error: '', connection: '' };
    window.draw = (changed) => {
      props = { ...props, ...changed };
      render(html`<${MainView} ...${props} />`, document.getElementById('app'));
    };
    render(null, document.getElementById('app'));
    window.draw({});
    requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
  })().catch((e) => done(String(e)));
)";

// A room as `rooms` answers it.
json room(const std::string &id, const std::string &name, json extra = json::object()) {
    json r = {{"id", id},         {"name", name},  {"last", nullptr}, {"confirmed", true},
              {"deleted", false}, {"left", false}, {"private", false}};
    r.update(extra);
    return r;
}

json rights(bool rename = true) {
    return {{"role", "owner"},        {"canRename", rename},   {"canAdd", true},
            {"canDelete", true},      {"canLeave", true},      {"agentCeiling", nullptr},
            {"suspiciousOff", false}, {"agentFiles", "review"}};
}

// Answers for a person with the given rooms, whose every read succeeds.
json answers(const json &rooms) {
    return {{"rooms", rooms},
            {"messages", {{"entries", json::array()}, {"older", false}, {"newer", false}}},
            {"pendingAttachments", json::array()},
            {"keyChanges", json::array()},
            {"roomRights", rights()},
            {"roomPauseCount", 0},
            {"notifyLevel", "all"},
            {"members", json::array({{{"name", "Ada Lovelace"}, {"me", true}},
                                     {{"name", "Bob"}, {"me", false}}})},
            {"roomAgents", json::array()},
            {"ownNames", json::object()},
            {"drafts", json::array()},
            {"setRoomInView", nullptr},
            {"devices", json::array()},
            {"backupStatus", json::object()},
            {"storageReport", json::object()},
            {"keyCode", "1234 5678"},
            {"notificationsAvailable", true},
            {"invites", json::object()},
            {"agents", json::array()},
            {"providers", json::array()}};
}

class MainFrame : public page_harness::PageSuite<MainFrame> {
public:
    static page_harness::Options options(std::string relay) {
        return {.relay = std::move(relay), .env = {{"TZ", "America/New_York"}}};
    }

protected:
    MainFrame() { settle_after_actions = true; }

    // Draws MainView afresh with these answers and waits until its first reads are done.
    void draw(const json &with) {
        auto r = page().execute_async(kScripted, json::array({with}));
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(*r, true) << *r;
        ASSERT_TRUE(page().wait_until("!!document.querySelector('.frame')"));
        settle();
    }
    void changed() {
        js("window.handlers.onChanged(); return 1;");
        settle();
    }
};

TEST_F(MainFrame, WithNoRoomsOnlyTheBannersAndThePlaceholderShowAndNoRoomIsInView) {
    draw(answers(json::array()));
    EXPECT_EQ(text(".room-area"), "Make a room on the left to start talking.");
    EXPECT_FALSE(has(".room"));
    EXPECT_EQ(calls("setRoomInView"), json::array({json::array({nullptr})}));
    EXPECT_EQ(calls("rooms").size(), 1u);
    EXPECT_TRUE(calls("messages").empty());
    EXPECT_EQ(text(".you-row"), "AL Ada Lovelace ada.042");
    EXPECT_EQ(js("return document.getElementById('search-this-room')?.disabled;"), true);
    js("window.draw({connection: 'connection lost, reconnecting'}); return 1;");
    settle();
    EXPECT_EQ(text(".room-area"),
              "connection lost, reconnecting Make a room on the left to start talking.");
    shoot("main-no-rooms");
}

TEST_F(MainFrame, TheFirstRoomIsSelectedAndReadInOrderAndReportedAsInView) {
    json rooms = json::array(
        {room("r1", "Plans", {{"description", "Where we plan.\nTwice."}}), room("r2", "Zeta")});
    draw(answers(rooms));
    EXPECT_EQ(text("#room-title"), "# Plans");
    EXPECT_EQ(text("#room-description"), "Where we plan. Twice.");
    EXPECT_EQ(js("return getComputedStyle(document.getElementById('room-description'))"
                 ".whiteSpace;"),
              "pre-wrap");
    EXPECT_TRUE(has("#composer-area"));
    EXPECT_TRUE(has("#rename-room"));
    EXPECT_TRUE(has("#room-menu"));
    EXPECT_EQ(text("#select-toggle"), "Select");
    EXPECT_EQ(js("return " + q("#select-toggle") + ".getAttribute('aria-pressed');"), "false");
    EXPECT_EQ(calls("setRoomInView"), json::array({json::array({nullptr}), json::array({"r1"})}));
    // The reads of reloadRooms, one after the other, in their order.
    json order = js("return window.calls.map((c) => c[0]).filter((m) => m !== 'setRoomInView');");
    EXPECT_EQ(order,
              json::array({"rooms", "messages", "pendingAttachments", "keyChanges", "roomRights",
                           "roomPauseCount", "notifyLevel", "members", "roomAgents"}));

    // A "changed" reads the list again, and the drafts; the selected room stays.
    forget_calls();
    changed();
    EXPECT_EQ(calls("rooms").size(), 1u);
    EXPECT_EQ(calls("drafts").size(), 1u);
    // (The room holds no messages, so the newest window is read again.)
    EXPECT_EQ(calls("messages"), json::array({json::array({"r1", 60})}));
    EXPECT_TRUE(calls("setRoomInView").empty());

    // The selected room gone from the answer: the first of the new list.
    answer("rooms", json::array({room("r2", "Zeta")}));
    changed();
    EXPECT_EQ(text("#room-title"), "# Zeta");
    EXPECT_EQ(calls("setRoomInView").back(), json::array({"r2"}));

    // A failed read keeps the list and the room, and shows its text until a read succeeds.
    answer("rooms", {{"reject", "the rooms could not be read: disk I/O error"}});
    changed();
    EXPECT_EQ(text("#room-title"), "# Zeta");
    EXPECT_EQ(text("#error-banner"), "the rooms could not be read: disk I/O error Report this");
    EXPECT_EQ(text("#error-banner button.linkish"), "Report this");
    answer("rooms", json::array({room("r2", "Zeta")}));
    answer("roomRights", {{"reject", "the roles of Zeta could not be read: locked"}});
    forget_calls();
    changed();
    EXPECT_EQ(text("#error-text"), "the roles of Zeta could not be read: locked");
    // Reads after the failed one are skipped.
    EXPECT_TRUE(calls("roomPauseCount").empty());
    EXPECT_TRUE(calls("members").empty());
    // Reads that catch their own failures go on.
    answer("roomRights", rights(false));
    answer("keyChanges", {{"reject", "the waiting key changes could not be read: x"}});
    answer("roomPauseCount", {{"reject", "no"}});
    answer("notifyLevel", {{"reject", "the notification level could not be read: x"}});
    forget_calls();
    changed();
    EXPECT_FALSE(has("#error-banner"));
    EXPECT_EQ(calls("roomAgents").size(), 1u);
    EXPECT_FALSE(has("#rename-room"));

    // The last room gone: the placeholder, no room in view.
    answer("rooms", json::array());
    changed();
    EXPECT_EQ(text(".room-area"), "Make a room on the left to start talking.");
    EXPECT_EQ(calls("setRoomInView").back(), json::array({nullptr}));
}

TEST_F(MainFrame, BannersOfRoomsThatCannotBeWrittenAndOfBrokenRooms) {
    const std::string gone = " You can read what you have; nobody can write here any more.";
    struct Case {
        json room;
        std::string banner; // empty: none
        bool composer;
    } cases[] = {
        {room("a1", "Plans", {{"deleted", true}}), "The owner deleted this room." + gone, false},
        {room("a2", "Plans", {{"left", true}}), "You left this room." + gone, false},
        {room("a3", "Bob", {{"left", true}, {"private", true}}), "You left this chat." + gone,
         false},
        {room("a4", "Bob", {{"deleted", true}, {"left", true}, {"private", true}}),
         "The owner deleted this room." + gone, false},
        {room("a5", "Plans"), "", true},
    };
    draw(answers(json::array()));
    for (const Case &c : cases) {
        answer("rooms", json::array({c.room}));
        changed();
        SCOPED_TRACE(c.room.dump());
        EXPECT_EQ(has("#room-gone") ? text("#room-gone") : "", c.banner);
        EXPECT_EQ(has("#composer-area"), c.composer);
    }

    // A private chat whose other person left: only once its own members were read (those of
    // the room before do not count).
    answer("members", json::array({{{"name", "Ada Lovelace"}, {"me", true}}}));
    answer("rooms", json::array({room("g1", "Alone")}));
    changed();
    EXPECT_FALSE(has("#room-gone"));
    js(R"(window.release = null;
          const members = window.answers.members;
          window.answers.members = () => new Promise((res) => { window.release = () => res(members); });
          return 1;)");
    answer("rooms", json::array({room("p1", "Bob", {{"private", true}, {"nickname", "bob.777"}})}));
    changed();
    EXPECT_EQ(text("#room-title"), "Bob bob.777");
    EXPECT_FALSE(has("#room-gone"));
    EXPECT_TRUE(has("#composer-area"));
    js("window.release(); return 1;");
    settle();
    EXPECT_EQ(text("#room-gone"), "Bob left this chat." + gone);
    EXPECT_FALSE(has("#composer-area"));
    // The next request under way: not known any more.
    changed();
    EXPECT_FALSE(has("#room-gone"));
    js("window.release(); return 1;");
    settle();
    EXPECT_TRUE(has("#room-gone"));

    // Roles first, then the sync error, both above the not-confirmed note.
    answer("members", json::array({{{"name", "Ada Lovelace"}, {"me", true}},
                                   {{"name", "Bob"}, {"me", false}}}));
    answer("rooms", json::array({room("b1", "Plans",
                                      {{"confirmed", false},
                                       {"rolesFailedAt", kMarch4},
                                       {"syncError", "the relay refused the room's entries"}})}));
    changed();
    EXPECT_EQ(text("#roles-failed"), "The room's roles could not be checked; changes after Mar 4, "
                                     "2026, 9:41 AM are not trusted.");
    EXPECT_EQ(text("#sync-error"), "This room could not be synced: the relay refused the room's "
                                   "entries");
    EXPECT_EQ(js("return document.getElementById('not-confirmed').getAttribute('aria-expanded');"),
              "false");
    click("#not-confirmed");
    EXPECT_EQ(js("return document.getElementById('not-confirmed').getAttribute('aria-expanded');"),
              "true");
    EXPECT_EQ(js(R"(const order = ['roles-failed', 'sync-error', 'not-confirmed-note']
                       .map((id) => document.getElementById(id));
                     return order.every((e) => e) &&
                       !!(order[0].compareDocumentPosition(order[1]) & Node.DOCUMENT_POSITION_FOLLOWING) &&
                       !!(order[1].compareDocumentPosition(order[2]) & Node.DOCUMENT_POSITION_FOLLOWING);)"),
              true);
    EXPECT_EQ(text("#not-confirmed-note"),
              "You joined this room through an invitation. It counts as confirmed once you read a "
              "message from someone other than you and the person who added you. Until then your "
              "agents do not answer here on their own.");
    shoot("main-banners");
}

TEST_F(MainFrame, AnErrorEventReplacesThePageErrorInTheBanner) {
    json with = answers(json::array());
    with["rooms"] = {{"reject", "the rooms could not be read: locked"}};
    draw(with);
    EXPECT_EQ(text("#error-text"), "the rooms could not be read: locked");
    js("window.draw({error: 'syncing failed: the relay could not be reached'}); return 1;");
    settle();
    EXPECT_EQ(text("#error-text"), "syncing failed: the relay could not be reached");
    EXPECT_EQ(js("return document.querySelectorAll('.note.bad.banner').length;"), 1);
    js("window.draw({error: ''}); return 1;");
    settle();
    EXPECT_EQ(text("#error-text"), "the rooms could not be read: locked");
    // A rejected report of the room in view goes to the banner too, and is not sent again.
    answer("rooms", json::array({room("r1", "Plans")}));
    answer("setRoomInView", {{"reject", "the command set_room_in_view is not built yet"}});
    js("window.handlers.onChanged(); return 1;");
    ASSERT_TRUE(page().wait_until("document.getElementById('error-text')?.textContent === "
                                  "'the command set_room_in_view is not built yet' || "
                                  "!document.getElementById('error-text')"));
    settle();
    changed();
    EXPECT_EQ(calls("setRoomInView").size(), 2u);
}

TEST_F(MainFrame, SidePanelsOpenOneAtATimeAndTheirButtonReadsThemAgain) {
    draw(answers(json::array({room("r1", "Plans")})));
    EXPECT_FALSE(has(".panel"));
    click("#open-settings");
    EXPECT_EQ(text("#panel-settings .panel-head"), "Settings Close");
    json labels = js("return [...document.querySelectorAll('#panel-settings .lab')]"
                     ".map((e) => e.textContent);");
    // Only the sections this program draws.
    EXPECT_EQ(labels,
              json::array({"Your name", "Your key code", "Notifications", "Invite friends",
                           "Updates", "Report a problem", "Download my data", "Delete my account",
                           "Backup", "Storage on this computer", "Coding sessions"}));
    EXPECT_EQ(js("return document.querySelector('.panel').getBoundingClientRect().width;"), 320);
    // Settings takes the room out of view; the first reads of the panel, in order.
    EXPECT_EQ(calls("setRoomInView").back(), json::array({nullptr}));
    json order = js("return window.calls.map((c) => c[0]).filter((m) => m !== 'setRoomInView')"
                    ".slice(-7);");
    EXPECT_EQ(order, json::array({"devices", "backupStatus", "ownNames", "storageReport", "keyCode",
                                  "notificationsAvailable", "invites"}));
    EXPECT_EQ(calls("ownNames").back(), json::array({nullptr}));
    shoot("main-settings");

    // "changed" with Settings open reads the backup status again.
    forget_calls();
    changed();
    EXPECT_EQ(calls("backupStatus").size(), 1u);

    click("#open-devices");
    EXPECT_FALSE(has("#panel-settings"));
    EXPECT_EQ(text("#panel-devices .panel-head"), "Devices Close");
    EXPECT_EQ(calls("setRoomInView").back(), json::array({"r1"}));
    forget_calls();
    click("#open-devices");
    EXPECT_TRUE(has("#panel-devices"));
    EXPECT_EQ(calls("devices").size(), 1u);
    EXPECT_EQ(calls("backupStatus").size(), 1u);

    // The side bar's third button opens My agents.
    EXPECT_EQ(text(".you-buttons"), "Devices Agents Settings");

    forget_calls();
    click("#open-members");
    EXPECT_EQ(text("#panel-members .panel-head"), "Members Close");
    EXPECT_FALSE(has("#panel-devices"));
    json members_order = js("return window.calls.map((c) => c[0]);");
    EXPECT_EQ(members_order, json::array({"keyChanges", "agents", "members", "roomAgents",
                                          "roomRights", "ownNames"}));
    EXPECT_EQ(calls("ownNames").back(), json::array({"r1"}));
    // Open again: read again, still open; the room stays in view throughout.
    forget_calls();
    click("#open-members");
    EXPECT_TRUE(has("#panel-members"));
    EXPECT_EQ(calls("members").size(), 1u);
    EXPECT_TRUE(calls("setRoomInView").empty());
    // A members failure goes to the panel, which stays open; reloads read the room's own name.
    answer("members", {{"reject", "the members of Plans could not be read: x"}});
    click("#open-members");
    EXPECT_TRUE(has("#panel-members"));
    EXPECT_FALSE(has("#error-banner"));
    answer("members", json::array({{{"name", "Ada Lovelace"}, {"me", true}}}));
    forget_calls();
    changed();
    EXPECT_EQ(calls("ownNames"), json::array({json::array({"r1"})}));
    shoot("main-members");

    // With no room left the Members panel closes, and cannot be opened.
    answer("rooms", json::array());
    changed();
    EXPECT_FALSE(has(".panel"));
    EXPECT_FALSE(has("#open-members"));

    click("#open-settings");
    click("#close-panel");
    EXPECT_FALSE(has(".panel"));
}

TEST_F(MainFrame, ChoosingARoomReadsItInOrderAndResetsWhatBelongedToTheRoomBefore) {
    draw(answers(json::array({room("r1", "Plans", {{"confirmed", false}}), room("r2", "Zeta")})));
    click("#not-confirmed");
    EXPECT_TRUE(has("#not-confirmed-note"));
    forget_calls();
    click("#room-r2");
    EXPECT_EQ(text("#room-title"), "# Zeta");
    json order = js("return window.calls.map((c) => c[0]).filter((m) => m !== 'setRoomInView');");
    EXPECT_EQ(order,
              json::array({"messages", "drafts", "pendingAttachments", "keyChanges", "roomRights",
                           "roomPauseCount", "notifyLevel", "members", "roomAgents"}));
    EXPECT_EQ(calls("setRoomInView"), json::array({json::array({"r2"})}));
    click("#room-r1");
    EXPECT_FALSE(has("#not-confirmed-note"));
    EXPECT_EQ(js("return document.getElementById('not-confirmed').getAttribute('aria-expanded');"),
              "false");
}

TEST_F(MainFrame, TheSearchViewTakesTheRoomOutOfViewAndEscapeOrChoosingARoomClosesIt) {
    json with = answers(json::array({room("r1", "Plans"), room("r2", "Zeta")}));
    with["search"] = json::array();
    draw(with);
    auto box = page().find("#search");
    ASSERT_TRUE(box);
    ASSERT_TRUE(page().type(*box, "plans"));
    ASSERT_TRUE(page().wait_until("!!document.querySelector('.search-view')"));
    settle();
    EXPECT_EQ(calls("setRoomInView").back(), json::array({nullptr}));
    EXPECT_EQ(js("return document.querySelector('.room').hidden;"), true);
    EXPECT_FALSE(has(".placeholder"));
    shoot("main-search");
    // Escape on the window closes it (pressed outside the search box, which clears itself on
    // Escape); the room is in view again.
    const std::string escape =
        "document.activeElement?.blur(); document.body.dispatchEvent(new KeyboardEvent("
        "'keydown', {key: 'Escape', bubbles: true})); return 1;";
    js(escape);
    ASSERT_TRUE(page().wait_until("!document.querySelector('.search-view')"));
    settle();
    EXPECT_EQ(calls("setRoomInView").back(), json::array({"r1"}));
    EXPECT_EQ(js("return document.querySelector('.room').hidden;"), false);
    EXPECT_EQ(js("return document.getElementById('search').value;"), "");
    // Escape with nothing open changes nothing.
    const std::size_t reported = calls("setRoomInView").size();
    js(escape);
    settle();
    EXPECT_EQ(calls("setRoomInView").size(), reported);
    // Choosing a room closes the search as well.
    ASSERT_TRUE(page().type(*box, "zeta"));
    ASSERT_TRUE(page().wait_until("!!document.querySelector('.search-view')"));
    click("#room-r2");
    EXPECT_FALSE(has(".search-view"));
    EXPECT_EQ(text("#room-title"), "# Zeta");
    EXPECT_EQ(calls("setRoomInView").back(), json::array({"r2"}));
}

TEST_F(MainFrame, BusyDisablesTheYouButtonsAndTheRoomHeadWhileASyncRuns) {
    json with = answers(json::array({room("r1", "Plans")}));
    draw(with);
    js("window.answers.sync = () => new Promise((res) => { window.finishSync = res; }); return 1;");
    const char *controls[] = {"#open-devices", "#open-settings", "#open-members", "#rename-room",
                              "#sync"};
    click("#sync");
    for (const char *css : controls)
        EXPECT_EQ(js("return document.querySelector(arguments[0]).disabled;", json::array({css})),
                  true)
            << css;
    js("window.finishSync(null); return 1;");
    settle();
    for (const char *css : controls)
        EXPECT_EQ(js("return document.querySelector(arguments[0]).disabled;", json::array({css})),
                  false)
            << css;
}

TEST_F(MainFrame, DroppingTheViewEndsItsSubscriptions) {
    draw(answers(json::array()));
    EXPECT_EQ(js("return Object.keys(window.handlers).sort();"),
              json::array({"onAttachments", "onChanged", "onLink"}));
    js("window.ended = 0; return 1;");
    ASSERT_TRUE(page().execute_async(R"(
        const done = arguments[0];
        import('/vendor/preact.js').then(({ render }) => {
          render(null, document.getElementById('app'));
          done(1);
        });)"));
    EXPECT_EQ(js("return window.ended;"), 3);
}

TEST_F(MainFrame, TextFunctionsInTheEngine) {
    draw(answers(json::array()));
    auto got = page().execute_async(R"(
        const done = arguments[arguments.length - 1];
        import('/text.js').then((t) => done({
          initials: ['First Last', 'name.427', 'Öl Äpfel', '', 'Solo', 'Öß', 'you'].map(t.initials),
          time: t.timeOfDay(arguments[0]),
          morning: t.timeOfDay(arguments[0] - 9 * 3600 * 1000),
          evening: t.timeOfDay(arguments[0] + 12 * 3600 * 1000),
          date: t.dateAndTime(arguments[0]),
          day: t.dayAndMonth(arguments[0]),
          locale: new Intl.DateTimeFormat().resolvedOptions().locale,
          rejections: ['the room is gone', new Error('no answer'), new TypeError('x is null'),
                       { toString: () => 'an object' }, undefined, 42, ''].map(t.rejectionText),
        }), (e) => done(String(e)));)",
                                    json::array({kMarch4}));
    ASSERT_TRUE(got) << got.error();
    // The C locale's: en-US with the POSIX variant.
    EXPECT_TRUE((*got)["locale"].get<std::string>().starts_with("en-US")) << *got;
    EXPECT_EQ((*got)["initials"], json::array({"FL", "N4", "LP", "?", "S", "Ö", "Y"}));
    EXPECT_EQ((*got)["time"], "09:41 AM");
    EXPECT_EQ((*got)["morning"], "12:41 AM");
    EXPECT_EQ((*got)["evening"], "09:41 PM");
    EXPECT_EQ((*got)["date"], "Mar 4, 2026, 9:41 AM");
    EXPECT_EQ((*got)["day"], "March 4");
    // A rejection's text: the program's sentence as it is, anything else in its text form.
    EXPECT_EQ((*got)["rejections"],
              json::array({"the room is gone", "Error: no answer", "TypeError: x is null",
                           "an object", "undefined", "42", ""}));
}

// The window at its smallest and at 800x600, with each side panel open: nothing is wider than
// the window or scrolls sideways, long names are cut with their whole text as a title, and the
// room head's buttons stay whole.
TEST_F(MainFrame, TheSmallWindowFitsWithEachPanelOpen) {
    const std::string long_name = "Ada Augusta King, Countess of Lovelace and Analytical Engine";
    json row = {{"kind", "message"},
                {"id", "m1"},
                {"author", long_name},
                {"authorNickname", "ada.042"},
                {"text", "see https://example.org/" + std::string(120, 'x')},
                {"at", kMarch4},
                {"mine", false},
                {"files", json::array()},
                {"mentions", json::array()}};
    json with = answers(
        json::array({room("r1", "A room whose name is far longer than the narrow window can show",
                          {{"confirmed", false}}),
                     room("r2", "Zeta")}));
    with["messages"] = {{"entries", json::array({row})}, {"older", false}, {"newer", false}};
    with["members"] = json::array({{{"name", long_name}, {"me", true}, {"devices", 2}},
                                   {{"name", "Bob"}, {"me", false}, {"devices", 1}}});
    with["agents"] = json::array({{{"id", "a1"},
                                   {"name", "An agent whose name is longer than the panel"},
                                   {"private", true},
                                   {"computers", json::array({"ada-desk", "ada-laptop"})},
                                   {"runnable", true},
                                   {"perMinute", 5},
                                   {"outside", false}}});
    draw(with);
    ASSERT_TRUE(has("#message-m1"));
    const char *overflow = R"(
        const wide = [];
        for (const e of document.querySelectorAll('#app *')) {
          const b = e.getBoundingClientRect();
          if (b.width === 0 || b.height === 0) continue;
          // What of it shows: ancestors that clip their content cut it.
          let left = b.left, right = b.right;
          for (let a = e.parentElement; a; a = a.parentElement)
            if (getComputedStyle(a).overflowX !== 'visible') {
              const c = a.getBoundingClientRect();
              left = Math.max(left, c.left);
              right = Math.min(right, c.right);
            }
          if (right > left && (left < -0.5 || right > innerWidth + 0.5))
            wide.push(e.tagName + '#' + e.id + '.' + e.className + ' ' + b.left + '..' + b.right);
          const x = getComputedStyle(e).overflowX;
          if ((x === 'auto' || x === 'scroll') && e.scrollWidth > e.clientWidth + 1 &&
              !e.closest('pre'))
            wide.push('scrolls: ' + e.tagName + '#' + e.id + '.' + e.className);
        }
        const cut = [];
        for (const e of document.querySelectorAll('.trunc, .room-title, .msg-author'))
          if (e.scrollWidth > e.clientWidth + 1 && e.title !== e.textContent.trim())
            cut.push(e.tagName + '#' + e.id + '.' + e.className + ': ' + e.title);
        const head = document.querySelector('.room-head')?.getBoundingClientRect();
        const buttons = [...document.querySelectorAll('.room-buttons .btn')]
          .filter((b) => { const r = b.getBoundingClientRect();
                           return r.width > 0 && b.scrollWidth > b.clientWidth + 1; })
          .map((b) => b.textContent);
        return {wide, cut, buttons, page: document.documentElement.scrollWidth};
    )";
    for (auto [width, height] : {std::pair(720, 480), std::pair(800, 600)}) {
        auto r = page().set_window_rect(width, height);
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(page().wait_until("innerWidth === " + std::to_string(width)));
        settle();
        for (const char *panel :
             {"", "#open-members", "#open-devices", "#open-settings", "#open-agents"}) {
            if (*panel)
                click(panel);
            json out = js(overflow);
            const std::string at = std::to_string(width) + "x" + std::to_string(height) + " " +
                                   (*panel ? panel : "no panel");
            EXPECT_EQ(out["wide"], json::array()) << at;
            EXPECT_EQ(out["cut"], json::array()) << at;
            EXPECT_EQ(out["buttons"], json::array()) << at;
            EXPECT_LE(out["page"].get<int>(), width) << at;
            // Every read answered: no failure of the page's own shows.
            EXPECT_FALSE(has("#error-banner")) << at << ": " << text("#error-banner");
            shoot("small-" + std::to_string(width) +
                  (*panel ? std::string("-") + (panel + 6) : std::string()));
        }
        click("#close-panel");
    }
    auto r = page().set_window_rect(1200, 800);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(page().wait_until("innerWidth === 1200"));
}

// A setup as `agentSetup` answers it.
json frame_agent_setup(const std::string &folder) {
    return json::parse(R"({"folders":[{"path":")" + folder + R"(","subfolders":false}],
        "skills":[],"tools":[],"provider":"","model":"",
        "limits":{"secs":300,"usd":0.5,"turns":30},"globalClaudeMd":false,"testPassed":null})");
}

json frame_agent_row(const std::string &id, const std::string &name, json extra) {
    json a = {
        {"id", id},          {"name", name},    {"private", false}, {"computers", json::array()},
        {"runnable", false}, {"perMinute", 10}, {"outside", false}};
    a.update(extra);
    return a;
}

// The My agents panel's rows of every kind, its failures, and the setup overlay's answers that
// come late, which the real program gives only by chance.
TEST_F(MainFrame, AgentRowsFailuresAndLateAnswersOfTheSetupOverlay) {
    json with = answers(json::array());
    with["agents"] = json::array(
        {frame_agent_row("a1", "Astro", {{"runnable", true}}),
         frame_agent_row("a2", "Bosun",
                         {{"runnable", true},
                          {"private", true},
                          {"computers", json::array({"ada-desk", "ada-laptop"})}}),
         frame_agent_row("a3", "Cook", {{"reason", "the relay refused the agent's connection"}}),
         frame_agent_row("a4", "Deep", {{"outside", true}, {"providerWords", "Ollama cloud"}})});
    with["providers"] =
        json::array({{{"id", "p1"}, {"kind", "ollama"}, {"baseUrl", "http://gpu:11434"}},
                     {{"id", "p2"}, {"kind", "claude_api"}}});
    draw(with);
    js("window.answers.agentSetup = (id) => window.setupOf(id); return 1;");
    js("window.setupOf = (id) => (" + frame_agent_setup("/home/ada/FOLDER").dump() +
       "); return 1;");
    js("const s = window.setupOf; window.setupOf = (id) => { const v = s(id);"
       " v.folders[0].path = '/home/ada/' + id; return v; }; return 1;");
    forget_calls();
    click("#open-agents");
    EXPECT_EQ(js("return window.calls.map((c) => c[0]);"), json::array({"agents", "providers"}));
    const std::vector<std::pair<std::string, std::string>> lines{
        {"a1", "this computer"},
        {"a2", "private · ada-desk, ada-laptop"},
        {"a3", "cannot run on this computer"},
        {"a4", "outside · Ollama cloud"}};
    for (const auto &[id, line] : lines)
        EXPECT_EQ(text("[data-agent=" + id + "] .agent-line"), line) << id;
    EXPECT_EQ(text("[data-agent=a3] .agent-reason"), "the relay refused the agent's connection");
    EXPECT_FALSE(has("[data-agent=a1] .agent-reason"));
    EXPECT_EQ(text("[data-agent=a4] .actions"), "Rename Remove outside agent");
    EXPECT_EQ(js("return document.querySelector('[data-agent=a2] .agent-limit-value').value;"),
              "10");

    // A refused setup read leaves the overlay closed and shows why in the panel.
    answer("agentSetup", {{"reject", "the setup on this computer is damaged: not an object"}});
    click("[data-agent=a1] .agent-setup-open");
    EXPECT_EQ(text("#agents-error"), "the setup on this computer is damaged: not an object");
    EXPECT_FALSE(has("#setup-overlay"));
    js("window.answers.agentSetup = (id) => window.setupOf(id); return 1;");

    // Failed reads keep the rows shown; the providers' failure comes after the agents'.
    answer("agents", {{"reject", "the agent records could not be read: busy"}});
    answer("providers", {{"reject", "the providers could not be read: busy"}});
    click("#open-agents");
    EXPECT_EQ(text("#agents-error"), "the providers could not be read: busy");
    EXPECT_EQ(js("return document.querySelectorAll('.agent').length;"), 4);
    answer("agents", with["agents"]);
    answer("providers", with["providers"]);
    click("#open-agents");
    EXPECT_FALSE(has("#agents-error"));

    // The overlay: the providers offered by their labels; Escape does not close it.
    click("[data-agent=a2] .agent-setup-open");
    ASSERT_TRUE(has("#setup-overlay"));
    EXPECT_EQ(text("#setup-folders .setup-entry"), "/home/ada/a2");
    EXPECT_EQ(js("return [...document.querySelectorAll('#setup-provider option')]"
                 ".map((o) => o.textContent.trim());"),
              json::array({"choose a provider", "Ollama · http://gpu:11434", "Claude API"}));
    EXPECT_EQ(text("#setup-private"),
              "Private: yes, others in the room can reach what makes it private");
    type("#limit-turns", page_harness::kEscape);
    EXPECT_TRUE(has("#setup-overlay"));

    // What is sent is the setup read with the change, no key added or dropped.
    answer("setAgentSetup", [] {
        json s = frame_agent_setup("/home/ada/a2");
        s["globalClaudeMd"] = true;
        return s;
    }());
    forget_calls();
    click("#setup-claude-md");
    json sent = calls("setAgentSetup");
    ASSERT_EQ(sent.size(), 1u);
    json expected = frame_agent_setup("/home/ada/a2");
    expected["globalClaudeMd"] = true;
    EXPECT_EQ(sent[0][0], "a2");
    EXPECT_EQ(sent[0][1].dump(), expected.dump());
    EXPECT_EQ(text("#setup-note"), "Saved. A changed setup needs a new Test.");

    // The result box: the cost with two decimals, no files; a later save clears it.
    answer("testAgent",
           {{"answer", "Two notes."}, {"files", json::array()}, {"secs", 12}, {"cost", 0.5}});
    click("#run-test");
    EXPECT_EQ(js("return document.querySelector('#test-result').className;"), "note good");
    EXPECT_EQ(text("#test-result .test-answer"), "Two notes.");
    EXPECT_EQ(text("#test-result .test-files"), "Read: no files");
    EXPECT_EQ(text("#test-result .test-time"), "12 s · $0.50");
    click("#save-setup");
    EXPECT_FALSE(has("#test-result"));
    answer("testAgent", {{"reject", "this agent has no setup on this computer"}});
    click("#run-test");
    EXPECT_EQ(text("#test-error"), "this agent has no setup on this computer");

    // A save still running when its overlay closes and another agent's opens lands nowhere.
    js("window.answers.setAgentSetup = (id, s) => new Promise((r) => {"
       " window.finishSave = () => r({ ...s, model: 'stored for ' + id }); }); return 1;");
    fill("#setup-model-name", "m");
    type("#setup-model-name", "\uE004");
    EXPECT_TRUE(js("return document.querySelector('#folder-path').disabled;") == true);
    click("#setup-close");
    EXPECT_FALSE(has("#setup-overlay"));
    click("[data-agent=a1] .agent-setup-open");
    EXPECT_EQ(text("#setup-folders .setup-entry"), "/home/ada/a1");
    js("window.finishSave(); return 1;");
    settle();
    EXPECT_EQ(text("#setup-folders .setup-entry"), "/home/ada/a1");
    EXPECT_EQ(js("return document.querySelector('#setup-model-name').value;"), "");
    EXPECT_FALSE(has("#setup-note"));
    EXPECT_EQ(calls("setAgentSetup").back()[0], "a2");

    // Closing the panel closes the overlay and disarms a delete.
    answer("setAgentSetup", frame_agent_setup("/home/ada/a1"));
    js("document.querySelector('#close-panel').click(); return 1;");
    settle();
    EXPECT_FALSE(has("#setup-overlay"));
    EXPECT_FALSE(has("#panel-agents"));
    click("#open-agents");
    click("[data-agent=a3] .agent-delete");
    EXPECT_EQ(text("[data-agent=a3] .agent-delete"), "Really remove?");
    click("#close-panel");
    click("#open-agents");
    EXPECT_EQ(text("[data-agent=a3] .agent-delete"), "Delete");

    // The overlay in the smallest window: nothing wider than the window.
    auto r = page().set_window_rect(720, 480);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(page().wait_until("innerWidth === 720"));
    click("[data-agent=a1] .agent-setup-open");
    EXPECT_EQ(js("const b = document.querySelector('#setup-overlay .overlay-box');"
                 " const r = b.getBoundingClientRect();"
                 " return r.left >= 0 && r.right <= innerWidth && r.bottom <= innerHeight &&"
                 " b.scrollWidth <= b.clientWidth + 1;"),
              true);
    shoot("small-720-agent-setup");
    click("#setup-close");
    r = page().set_window_rect(1200, 800);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(page().wait_until("innerWidth === 1200"));
}

// The outside agent's, the providers' and Coding sessions' answers that the real program gives
// only rarely: late answers, refusals, a failing clipboard, an install Claude Code refuses.
TEST_F(MainFrame, OutsideAgentProvidersAndCodingSessionsShowEachAnswerWhereItBelongs) {
    json with = answers(json::array());
    with["agents"] = json::array({frame_agent_row("a1", "Astro", {{"runnable", true}})});
    with["providers"] =
        json::array({{{"id", "p1"}, {"kind", "ollama"}, {"baseUrl", "http://gpu:11434"}}});
    with["addProvider"] = {{"id", "p9"}};
    with["removeProvider"] = nullptr;
    with["models"] = json::array({"m1", "m2"});
    draw(with);
    json setup = frame_agent_setup("/home/ada/a1");
    setup["provider"] = "p1";
    answer("agentSetup", setup);
    const json preview = {{"name", "Nameless"},
                          {"provider", "other"},
                          {"providerWords", "other"},
                          {"fingerprint", "0011 2233 4455 6677 8899"}};
    click("#open-agents");

    // Checking: the field and Check wait for the answer; the line is sent trimmed.
    js("const answered = arguments[0]; window.answers.outsideRequestPreview = () =>"
       " new Promise((r) => { window.finishCheck = () => r(answered); }); return 1;",
       json::array({preview}));
    type("#outside-line", "  quendal-connector-request:1:ab:Nameless:other ");
    click("#outside-check");
    EXPECT_EQ(js("return document.querySelector('#outside-line').disabled;"), true);
    EXPECT_EQ(js("return document.querySelector('#outside-check').disabled;"), true);
    js("window.finishCheck(); return 1;");
    settle();
    EXPECT_EQ(calls("outsideRequestPreview"),
              json::parse(R"([["quendal-connector-request:1:ab:Nameless:other"]])"));
    EXPECT_EQ(text("#outside-preview"), "Nameless · other");
    EXPECT_EQ(text("#outside-fingerprint"), "0011 2233 4455 6677 8899");

    // A refused add keeps the preview with the program's text.
    answer("addOutsideAgent", {{"reject", "the connector's key could not be published: refused"}});
    click("#outside-add");
    EXPECT_EQ(text("#outside-error"), "the connector's key could not be published: refused");
    EXPECT_EQ(js("return document.querySelector('#outside-error').className;"), "note bad");
    EXPECT_TRUE(has("#outside-fingerprint"));
    EXPECT_EQ(calls("addOutsideAgent"),
              json::parse(R"([["quendal-connector-request:1:ab:Nameless:other"]])"));

    // Added: the agents are read again; a failing clipboard keeps the line shown.
    answer("addOutsideAgent", {{"id", "o1"},
                               {"name", "Nameless"},
                               {"providerWords", "other"},
                               {"identityLine", "quendal-connector-identity:1:abcd:ef01"}});
    forget_calls();
    click("#outside-add");
    EXPECT_EQ(js("return window.calls.map((c) => c[0]);"),
              json::array({"addOutsideAgent", "agents"}));
    EXPECT_FALSE(has("#outside-error"));
    EXPECT_EQ(text("#outside-identity"), "quendal-connector-identity:1:abcd:ef01");
    js("Object.defineProperty(navigator.clipboard, 'writeText', { configurable: true, value: () =>"
       " Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError')) });"
       " return 1;");
    click("#outside-copy");
    EXPECT_EQ(text("#outside-error"),
              "the line could not be copied: NotAllowedError: Write permission denied.");
    EXPECT_FALSE(has("#outside-copied"));
    EXPECT_EQ(text("#outside-identity"), "quendal-connector-identity:1:abcd:ef01");
    js("delete navigator.clipboard.writeText; return 1;");
    click("#outside-copy");
    EXPECT_EQ(text("#outside-copied"), "Copied");
    EXPECT_FALSE(has("#outside-error"));
    EXPECT_EQ(page_harness::clipboard(), "quendal-connector-identity:1:abcd:ef01");

    // What adding a provider sends by kind: an empty address as an empty text, absent fields as
    // null; a refusal keeps the kind and the typed key.
    forget_calls();
    click("#add-provider");
    js("const s = document.querySelector('#new-provider-kind'); s.value = 'ollama';"
       " s.dispatchEvent(new Event('change', { bubbles: true })); return 1;");
    settle();
    click("#add-provider");
    js("const s = document.querySelector('#new-provider-kind'); s.value = 'claude_api';"
       " s.dispatchEvent(new Event('change', { bubbles: true })); return 1;");
    settle();
    answer("addProvider", {{"reject", "the key could not be stored in the OS key store: locked"}});
    type("#new-provider-key", "sk-1");
    click("#add-provider");
    EXPECT_EQ(calls("addProvider"), json::parse(R"([["subscription",null,null],["ollama","",null],
                                                    ["claude_api",null,"sk-1"]])"));
    EXPECT_EQ(text("#agents-error"), "the key could not be stored in the OS key store: locked");
    EXPECT_EQ(js("return document.querySelector('#new-provider-key').value;"), "sk-1");
    EXPECT_EQ(js("return document.querySelector('#new-provider-kind').value;"), "claude_api");

    // Removing a provider empties the overlay's model list; a refusal keeps the button armed.
    click("[data-agent=a1] .agent-setup-open");
    click("#read-models");
    EXPECT_TRUE(has("#setup-model"));
    const std::string remove = "[data-provider=p1] .provider-remove";
    answer("removeProvider", {{"reject", "the provider could not be removed: busy"}});
    js("document.querySelector(arguments[0]).click(); return 1;", json::array({remove}));
    settle();
    EXPECT_EQ(text(remove), "Really remove?");
    EXPECT_EQ(calls("removeProvider"), json::array());
    js("document.querySelector(arguments[0]).click(); return 1;", json::array({remove}));
    settle();
    EXPECT_EQ(text("#agents-error"), "the provider could not be removed: busy");
    EXPECT_EQ(text(remove), "Really remove?");
    EXPECT_TRUE(has("#setup-model"));
    answer("removeProvider", nullptr);
    js("document.querySelector(arguments[0]).click(); return 1;", json::array({remove}));
    settle();
    EXPECT_EQ(calls("removeProvider"), json::parse(R"([["p1"],["p1"]])"));
    EXPECT_FALSE(has("#setup-model"));
    EXPECT_TRUE(has("#setup-model-name"));
    EXPECT_EQ(text(remove), "Remove");
    click("#setup-close");
    click("#close-panel");

    // Coding sessions: Cancel calls nothing; an answer saying Claude Code is not there is a note.
    click("#open-settings");
    click("#claude-install-ask");
    click("#claude-install-cancel");
    EXPECT_EQ(calls("installForClaudeCode"), json::array());
    js("window.answers.installForClaudeCode = () => new Promise((r) => {"
       " window.finishInstall = () => r('Claude Code not found on this computer. Install Claude"
       " Code, then try again.'); }); return 1;");
    click("#claude-install-ask");
    click("#claude-install");
    EXPECT_EQ(js("return [...document.querySelectorAll('#claude-install, #claude-install-cancel')]"
                 ".map((b) => b.disabled);"),
              json::array({true, true}));
    js("window.finishInstall(); return 1;");
    settle();
    EXPECT_EQ(text("#claude-note"),
              "Claude Code not found on this computer. Install Claude Code, then try again.");
    EXPECT_EQ(js("return document.querySelector('#claude-note').className;"), "note good");
    EXPECT_FALSE(has("#claude-error"));
    EXPECT_FALSE(has("#claude-install-question"));

    // A rejection is an error and keeps the question; the note empties.
    answer("installForClaudeCode", {{"reject", "the plugin could not be copied: disk full"}});
    click("#claude-install-ask");
    click("#claude-install");
    EXPECT_EQ(text("#claude-error"), "the plugin could not be copied: disk full");
    EXPECT_EQ(js("return document.querySelector('#claude-error').className;"), "note bad");
    EXPECT_FALSE(has("#claude-note"));
    EXPECT_TRUE(has("#claude-install-question"));
    click("#claude-install-cancel");

    // Removing: Claude Code's refusal answered is a note; a rejection keeps the button armed,
    // also after Settings closes and opens again.
    answer("removeFromClaudeCode", "Claude Code refused (1): plugin not found");
    click("#claude-remove");
    EXPECT_EQ(calls("removeFromClaudeCode"), json::array());
    click("#claude-remove");
    EXPECT_EQ(text("#claude-note"), "Claude Code refused (1): plugin not found");
    EXPECT_FALSE(has("#claude-error"));
    EXPECT_EQ(text("#claude-remove"), "Remove from Claude Code");
    answer("removeFromClaudeCode", {{"reject", "Claude Code could not be started: denied"}});
    click("#claude-remove");
    click("#claude-remove");
    EXPECT_EQ(text("#claude-error"), "Claude Code could not be started: denied");
    EXPECT_EQ(text("#claude-remove"), "Really remove?");
    click("#close-panel");
    click("#open-settings");
    EXPECT_EQ(text("#claude-error"), "Claude Code could not be started: denied");
    EXPECT_EQ(text("#claude-remove"), "Really remove?");
    EXPECT_EQ(calls("removeFromClaudeCode").size(), 2u);
    click("#close-panel");
}

// The Devices panel's failures and the "link" event's kinds, which the real program gives only
// rarely; the two-computer flow is the DevicesPanel suite's.
TEST_F(MainFrame, DevicesPanelShowsEachFailureWhereItBelongsAndFollowsTheLinkEvents) {
    draw(answers(json::array({room("r1", "Plans")})));
    // Settings shows a failed read of the backup's status.
    click("#open-settings");
    EXPECT_FALSE(has("#backup-error"));
    answer("backupStatus", {{"reject", "the backup setting could not be read: y"}});
    click("#open-settings");
    EXPECT_EQ(text("#backup-error"), "the backup setting could not be read: y");
    EXPECT_EQ(text("#backup-checking"), "checking…") << "until a read answers";
    js("delete window.answers.backupStatus; return 1;");
    forget_calls();
    click("#open-devices");
    EXPECT_EQ(text("#no-devices"), "No devices yet.");
    EXPECT_TRUE(has("#link-show-code") && has("#link-show-qr"));
    EXPECT_FALSE(has("#no-backup-warning"));
    EXPECT_EQ(js("return window.calls.map((c) => c[0]).filter((m) => m === 'devices' || m === "
                 "'backupStatus');"),
              json::array({"devices", "backupStatus"}));

    // A status that was read and warns shows the warning; a failed read hides it again.
    answer("backupStatus", {{"on", false}, {"lastAt", nullptr}, {"bytes", 0}, {"warning", true}});
    click("#open-devices");
    EXPECT_EQ(text("#no-backup-warning"),
              "quendal is only on this device and nothing is backed up. If it breaks or is lost, "
              "all your chats are gone.");
    answer("backupStatus", {{"reject", "the backup setting could not be read: z"}});
    click("#open-devices");
    EXPECT_FALSE(has("#no-backup-warning"));

    // A failed read keeps the list and says why; Close empties the line.
    answer("devices", json::array({{{"id", "desk-0a0b0c"},
                                    {"name", "desk"},
                                    {"nickname", "ada.042"},
                                    {"current", true},
                                    {"agentKey", false}}}));
    click("#open-devices");
    answer("devices", {{"reject", "the devices could not be read: x"}});
    click("#open-devices");
    EXPECT_EQ(text("#devices-error"), "the devices could not be read: x");
    EXPECT_EQ(text("#device-list .device-name"), "desk");
    click("#close-panel");
    answer("devices", json::array());
    click("#open-devices");
    EXPECT_FALSE(has("#devices-error")) << "closing emptied it";

    // "changed" reads the open panel's list again; a failed read keeps the list and its line.
    const json laptop = {{"id", "laptop"},
                         {"name", "laptop"},
                         {"nickname", "ada.042"},
                         {"current", false},
                         {"agentKey", false}};
    answer("devices", json::array({laptop}));
    changed();
    EXPECT_EQ(text("#device-list .device-name"), "laptop");
    answer("devices", {{"reject", "the devices could not be read: w"}});
    changed();
    EXPECT_EQ(text("#device-list .device-name"), "laptop");
    EXPECT_FALSE(has("#devices-error"));
    // Closed, the panel is not read on "changed".
    click("#close-panel");
    forget_calls();
    changed();
    EXPECT_TRUE(calls("devices").empty());
    answer("devices", json::array());
    click("#open-devices");

    // An error event while a QR code is shown clears it, stops the countdown and shows the
    // error under the two show buttons.
    answer("linkShowQr", {{"svg", "<svg xmlns='http://www.w3.org/2000/svg'/>"}, {"seconds", 300}});
    answer("linkWait", nullptr);
    click("#link-show-qr");
    EXPECT_TRUE(has("#link-qr"));
    EXPECT_EQ(text("#link-countdown"), "It works once, for five minutes · 5:00 left");
    js("window.handlers.onLink({ error: 'no new device joined within five minutes', cancelled: "
       "false }); return 1;");
    settle(1200);
    EXPECT_EQ(text("#link-error"), "no new device joined within five minutes");
    EXPECT_FALSE(has("#link-qr"));
    EXPECT_FALSE(has("#link-countdown"));
    EXPECT_TRUE(has("#link-show-code") && has("#link-show-qr"));

    // A failed show returns to the two buttons with its text; the next show empties it.
    answer("linkShowCode", {{"reject", "a link code could not be shown: y"}});
    click("#link-show-code");
    EXPECT_EQ(text("#link-error"), "a link code could not be shown: y");
    EXPECT_TRUE(has("#link-show-code"));
    EXPECT_EQ(text("#close-panel"), "Close");

    // While a link command runs, the head button is held.
    answer("linkShowCode", "123456");
    js("window.answers.linkWait = () => new Promise((r) => { window.releaseWait = r; }); return "
       "1;");
    click("#link-show-code");
    EXPECT_EQ(text("#link-code"), "123456");
    EXPECT_FALSE(has("#link-error"));
    EXPECT_EQ(text("#close-panel"), "Cancel");
    EXPECT_EQ(js("return document.getElementById('close-panel').disabled;"), true);
    js("window.releaseWait(null); return 1;");
    settle();
    EXPECT_EQ(js("return document.getElementById('close-panel').disabled;"), false);

    // "cancelled" resets; a candidate asks from any step; a failed approval goes back to the
    // show buttons with the error, not to the question.
    js("window.handlers.onLink({ cancelled: true }); return 1;");
    settle();
    EXPECT_TRUE(has("#link-show-code"));
    EXPECT_FALSE(has("#link-code"));
    js("window.handlers.onLink({ candidate: { name: 'phone' }, cancelled: false }); return 1;");
    settle();
    EXPECT_EQ(text("#link-question"), "Link phone?");
    answer("linkApprove", {{"reject", "the new device could not be approved: w"}});
    click("#link-approve");
    EXPECT_EQ(text("#link-error"), "the new device could not be approved: w");
    EXPECT_TRUE(has("#link-show-code"));
    EXPECT_FALSE(has("#link-question"));
    // A failed decline also ends at the show buttons.
    js("window.handlers.onLink({ candidate: { name: 'phone' }, cancelled: false }); return 1;");
    settle();
    answer("linkDecline", {{"reject", "the link could not be declined: v"}});
    click("#link-decline");
    EXPECT_EQ(text("#link-error"), "the link could not be declined: v");
    EXPECT_TRUE(has("#link-show-code"));
    // A failed cancel keeps the code shown with the error under it.
    answer("linkWait", nullptr);
    click("#link-show-code");
    answer("linkCancel", {{"reject", "the pairing could not be ended: u"}});
    click("#close-panel");
    EXPECT_EQ(text("#link-error"), "the pairing could not be ended: u");
    EXPECT_EQ(text("#link-code"), "123456");
    EXPECT_EQ(text("#close-panel"), "Cancel");
    shoot("devices-frame-failures");
}

// A member row as `members` answers it; `flags` sets canMakeAdmin, canUnmakeAdmin,
// canPassOwnership, canRemove and agentsOff from a text of 0s and 1s.
json member(const std::string &name, std::optional<std::string> handle, int devices,
            const std::string &role, bool me, const std::string &flags) {
    json m = {{"name", name}, {"devices", devices}, {"role", role}, {"me", me}};
    if (handle)
        m["handle"] = *handle;
    const char *keys[] = {"canMakeAdmin", "canUnmakeAdmin", "canPassOwnership", "canRemove",
                          "agentsOff"};
    for (int i = 0; i < 5; ++i)
        m[keys[i]] = flags[i] == '1';
    return m;
}

// The Members panel shows what the flags, the rights and the room's kind allow, and nothing in
// a private chat whatever the flags say.
TEST_F(MainFrame, MemberRowsAndMenusFollowTheFlagsAndAPrivateChatShowsNone) {
    struct Case {
        const char *what;
        bool is_private;
        std::string role;
        json rows;
        json lines;   // per row: the small line
        json buttons; // per row: "P" for Message privately, "M" for the menu button
        json menus;   // per row with a menu: its items
    };
    const json owner_rows =
        json::array({member("Ada Lovelace", "ada.042", 1, "owner", true, "00000"),
                     member("Bob", "bob.123", 3, "admin", false, "01110"),
                     member("cy.555", "cy.555", 1, "member", false, "10111"),
                     member("unknown person", std::nullopt, 2, "member", false, "10110")});
    const json admin_rows =
        json::array({member("Ada Lovelace", "ada.042", 1, "admin", true, "00000"),
                     member("Bob", "bob.123", 3, "owner", false, "00000"),
                     member("cy.555", "cy.555", 1, "member", false, "00010")});
    const std::vector<Case> cases{
        {"owner",
         false,
         "owner",
         owner_rows,
         {"Owner ada.042 · 1 device", "Admin bob.123 · 3 devices", "1 device", "2 devices"},
         {"", "PM", "PM", ""},
         {json::array({"Make member", "Make owner", "Remove"}),
          json::array({"Make admin", "Make owner", "Remove", "Allow agents from this member"})}},
        {"admin",
         false,
         "admin",
         admin_rows,
         {"Admin ada.042 · 1 device", "Owner bob.123 · 3 devices", "1 device"},
         {"", "P", "PM"},
         json::array({json::array({"Remove", "No agents from this member"})})},
        {"member",
         false,
         "member",
         json::array({member("Ada Lovelace", "ada.042", 1, "member", true, "00000"),
                      member("Bob", "bob.123", 3, "owner", false, "00000")}),
         {"ada.042 · 1 device", "Owner bob.123 · 3 devices"},
         {"", "P"},
         json::array()},
        {"private chat with every flag set",
         true,
         "admin",
         json::array({member("Ada Lovelace", "ada.042", 1, "admin", true, "11111"),
                      member("Bob", "bob.123", 3, "admin", false, "11111")}),
         {"ada.042 · 1 device", "bob.123 · 3 devices"},
         {"", ""},
         json::array()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        json a = answers(json::array({room("r1", "Plans", {{"private", c.is_private}})}));
        a["members"] = c.rows;
        a["roomRights"]["role"] = c.role;
        a["roomRights"]["canAdd"] = true;
        a["addPerson"] = 0;
        a["setAgentsAllowed"] = nullptr;
        draw(a);
        click("#open-members");
        EXPECT_EQ(js("return [...document.querySelectorAll('#member-list .member-line')]"
                     ".map((e) => e.textContent.replace(/\\s+/g, ' ').trim());"),
                  c.lines);
        EXPECT_EQ(js("return [...document.querySelectorAll('#member-list .member')].map((m) => "
                     "(m.querySelector('.message-privately') ? 'P' : '') + "
                     "(m.querySelector('.member-menu-button') ? 'M' : ''));"),
                  c.buttons);
        json menus = json::array();
        const int rows = js("return document.querySelectorAll('#member-list .member').length;");
        for (int i = 0; i < rows; ++i) {
            const std::string button =
                "#member-list .member:nth-child(" + std::to_string(i + 1) + ") .member-menu-button";
            if (!has(button))
                continue;
            click(button);
            menus.push_back(js("return [...document.querySelectorAll('.member-menu "
                               "[role=menuitem]')].map((b) => b.textContent.trim());"));
        }
        EXPECT_EQ(menus, c.menus);
        EXPECT_EQ(has("#add-person"), !c.is_private);
        EXPECT_EQ(has("#member-list .member-unknown"), c.what == std::string("owner"));
    }
    shoot("main-members-private");

    // As owner: the agents item acts at once; Add sends the trimmed text and shows the count.
    json a = answers(json::array({room("r1", "Plans")}));
    a["members"] = owner_rows;
    a["addPerson"] = 0;
    a["setAgentsAllowed"] = nullptr;
    draw(a);
    click("#open-members");
    click("#member-list .member:nth-child(3) .member-menu-button");
    click(".member-menu [data-action=agents]");
    EXPECT_EQ(calls("setAgentsAllowed"), json::array({json::array({"r1", "cy.555", true})}));
    auto field = page().find("#add-person");
    ASSERT_TRUE(field);
    ASSERT_TRUE(page().type(*field, "  dee.321 "));
    click("#add-person-button");
    EXPECT_EQ(calls("addPerson"), json::array({json::array({"r1", "dee.321"})}));
    EXPECT_EQ(text("#members-note"), "Added 0 devices");
    EXPECT_EQ(js("return document.getElementById('add-person').value;"), "");
}

// Key-change notices above the messages and under the person's row share one state: "Not now"
// hides a notice in both places until a room is chosen again, an accept disables both and then
// reads the room again, and a failure shows above the messages wherever the accept began.
TEST_F(MainFrame, KeyNoticesShowInTheColumnAndUnderTheRowAndShareTheirState) {
    const json bob = {{"nickname", "bob.123"},
                      {"name", "Bob"},
                      {"code", "1111 2222 3333 4444 5555"},
                      {"newKey", "aa11"},
                      {"rooms", json::array({{{"id", "r1"}}, {{"id", "r2"}}})},
                      {"unfinished", false}};
    const json cy = {{"nickname", "cy.555"},
                     {"code", "9999 8888 7777 6666 5555"},
                     {"newKey", "bb22"},
                     {"rooms", json::array({{{"id", "r1"}}})},
                     {"unfinished", false}};
    const json dee = {{"nickname", "dee.321"},
                      {"name", "Dee"},
                      {"code", "0000 0000 0000 0000 0000"},
                      {"newKey", "cc33"},
                      {"rooms", json::array({{{"id", "r1"}}})},
                      {"unfinished", true}};
    json a = answers(json::array({room("r1", "Plans"), room("r2", "Zeta")}));
    a["keyChanges"] = json::array({bob, cy, dee});
    a["members"] = json::array({member("Ada Lovelace", "ada.042", 1, "owner", true, "00000"),
                                member("Bob", "bob.123", 1, "member", false, "00000"),
                                member("cy.555", "cy.555", 1, "member", false, "00000")});
    draw(a);
    const std::string notices =
        "return [...document.querySelectorAll('#key-notices [role=note]')].map((n) => "
        "n.innerText.replace(/\\s+/g, ' ').trim());";
    EXPECT_EQ(js(notices),
              json::array({"Bob's account key changed. They may have lost their devices and "
                           "started over, or someone is pretending to be them. Compare the code "
                           "below with Bob in person or on a call before you accept. 1111 2222 "
                           "3333 4444 5555 Accept the new key Not now",
                           "cy.555's account key changed. They may have lost their devices and "
                           "started over, or someone is pretending to be them. Compare the code "
                           "below with cy.555 in person or on a call before you accept. 9999 8888 "
                           "7777 6666 5555 Accept the new key Not now",
                           "Taking Dee back in did not finish. Try again"}));
    EXPECT_EQ(text("#key-notices [data-key=aa11] b"), "Bob");
    click("#open-members");
    const std::string small =
        "return [...document.querySelectorAll('#member-list .member')].map((m) => "
        "m.querySelector('.key-notice.small .key-code')?.textContent ?? '');";
    EXPECT_EQ(js(small), json::array({"", "1111 2222 3333 4444 5555", "9999 8888 7777 6666 5555"}));
    shoot("main-key-notices");

    // "Not now" under Bob's row hides him in both places; Zeta still shows him; back in Plans
    // (chosen again) he shows again.
    click("#member-list [data-key=aa11] .key-not-now");
    EXPECT_FALSE(has("[data-key=aa11]"));
    EXPECT_EQ(js("return document.querySelectorAll('#key-notices [role=note]').length;"), 2);
    click("#room-r2");
    EXPECT_TRUE(has("#key-notices [data-key=aa11]"));
    EXPECT_FALSE(has("#key-notices [data-key=bb22]"));
    click("#room-r1");
    EXPECT_TRUE(has("#key-notices [data-key=aa11]"));
    click("#open-members");

    // An accept holds both places' buttons, then reads the messages, the members and the key
    // changes again, and shows the summary.
    js("window.answers.acceptKeyChange = () => new Promise((res) => { window.accepted = res; });"
       "return 1;");
    forget_calls();
    click("#key-notices [data-key=aa11] .key-accept");
    ASSERT_TRUE(page().wait_until("typeof window.accepted === 'function'"));
    EXPECT_EQ(text("#key-notices [data-key=aa11] .key-accept"), "Accepting…");
    EXPECT_EQ(js("return [...document.querySelectorAll('[data-key=aa11] button')]"
                 ".every((b) => b.disabled);"),
              true);
    EXPECT_EQ(js("return document.querySelector('#key-notices [data-key=bb22] .key-accept')"
                 ".disabled;"),
              false);
    js("window.answers.keyChanges = [window.answers.keyChanges[1]];"
       "window.accepted('Bob: 2 rooms took the new key in'); return 1;");
    ASSERT_TRUE(page().wait_until("!!document.getElementById('key-summary')"));
    settle();
    EXPECT_EQ(text("#key-summary"), "Bob: 2 rooms took the new key in");
    EXPECT_EQ(calls("acceptKeyChange"), json::array({json::array({"aa11"})}));
    EXPECT_EQ(js("return window.calls.map((c) => c[0]).filter((m) => ['acceptKeyChange', "
                 "'messages', 'members', 'keyChanges'].includes(m));"),
              json::array({"acceptKeyChange", "messages", "members", "keyChanges"}));
    EXPECT_FALSE(has("[data-key=aa11]"));

    // A refused accept begun under a member's row shows above the messages, not in the panel,
    // and the next accept empties it and the summary.
    answer("acceptKeyChange",
           {{"reject", "the new key could not be accepted: no key change is waiting for that key; "
                       "the notice may be out of date"}});
    click("#member-list [data-key=bb22] .key-accept");
    ASSERT_TRUE(page().wait_until("!!document.getElementById('key-error')"));
    EXPECT_EQ(text("#key-error"), "the new key could not be accepted: no key change is waiting "
                                  "for that key; the notice may be out of date");
    EXPECT_FALSE(has("#key-summary"));
    EXPECT_FALSE(has("#panel-members .note.bad"));
    EXPECT_EQ(js("return document.querySelector('[data-key=bb22] .key-accept').disabled;"), false);
}

// The update, export and deletion texts for answers the relay does not easily give; their
// state outlives the panel.
TEST_F(MainFrame, UpdatesExportAndDeletionShowEachAnswerAndHoldTheirButtonsWhileTheyRun) {
    json with = answers(json::array({room("r1", "Plans")}));
    with["checkUpdate"] = {{"current", "0.1.0"}, {"available", "0.2.0"}};
    with["exportMyData"] = {
        {"folder", "/home/ada/quendal-export-2026-03-04"},
        {"rooms", 3},
        {"messages", 1200},
        {"filesCopied", 7},
        {"filesMissing", 2},
        {"filesFailed", json::array({{{"name", "a.png"}, {"reason", "gone"}}})}};
    with["deleteAccount"] = {{"skipped", json::array({{{"room", "Plans"}, {"reason", "x"}},
                                                      {{"room", "Zeta"}, {"reason", "y"}},
                                                      {{"room", "Kitchen"}, {"reason", "z"}}})}};
    draw(with);
    click("#open-settings");
    click("#update-check");
    EXPECT_EQ(text("#update-ready"), "quendal 0.2.0 is ready (this is 0.1.0).");
    EXPECT_FALSE(has("#update-notes"));

    // A new check holds "Update and restart" as "Updating…" too, until it answers.
    js("window.answers.checkUpdate = () => new Promise((r) => { window.releaseCheck = r; });"
       "return 1;");
    click("#update-check");
    EXPECT_EQ(text("#update-install"), "Updating…");
    EXPECT_EQ(js("return [document.getElementById('update-install').disabled,"
                 "document.getElementById('update-check').disabled];"),
              json::array({true, true}));
    js("window.releaseCheck({current: '0.2.0'}); return 1;");
    settle();
    EXPECT_EQ(text("#update-newest"), "quendal 0.2.0 is the newest version.");
    EXPECT_FALSE(has("#update-install"));
    // A failed check drops the answer and shows its text as small print.
    answer("checkUpdate", {{"reject", "could not check for updates: refused"}});
    click("#update-check");
    EXPECT_FALSE(has("#update-newest"));
    EXPECT_EQ(text("#update-error"), "could not check for updates: refused");
    EXPECT_EQ(js("return document.getElementById('update-error').className;"), "xs mf");

    // The missing and the failed files count together.
    click("#export-data");
    EXPECT_EQ(text("#export-note"),
              "Saved in /home/ada/quendal-export-2026-03-04: 3 rooms, 1200 messages, 7 files");
    EXPECT_EQ(text("#export-missing"), "3 files could not be copied");
    EXPECT_EQ(js("return document.getElementById('export-missing').className;"), "note warn");
    answer("exportMyData", {{"reject", "writing the export: disk full"}});
    click("#export-data");
    EXPECT_FALSE(has("#export-note"));
    EXPECT_FALSE(has("#export-missing"));
    EXPECT_EQ(text("#export-error"), "writing the export: disk full");

    // Three skipped rooms, listed in the answer's order.
    click("#open-deletion");
    click("#delete-google");
    EXPECT_EQ(calls("deleteAccount"), json::array({json::array({"google"})}));
    EXPECT_EQ(text("#deletion-skipped"), "3 rooms were skipped: Plans: x Zeta: y Kitchen: z");
    shoot("main-deletion-skipped");
    click("#deletion-cancel");
    EXPECT_FALSE(has("#deletion-overlay"));

    // Closed and opened again, the panel still shows what the actions answered.
    click("#close-panel");
    click("#open-settings");
    EXPECT_EQ(text("#update-error"), "could not check for updates: refused");
    EXPECT_EQ(text("#export-error"), "writing the export: disk full");
}

// A computer the relay signed out (removed, or its account started over elsewhere): its waiting
// post shows as not sent, the composer and the left-room banner give way to the sentence and the
// two ways on, and both remove this computer's copy.
TEST_F(MainFrame, ASignedOutComputerShowsItsWaitingPostAsNotSentAndOffersTheWaysOn) {
    json mine = {{"kind", "message"},
                 {"id", "m1"},
                 {"author", "Ada Lovelace"},
                 {"text", "on its way"},
                 {"at", kMarch4},
                 {"mine", true},
                 {"delivery", "waiting"},
                 {"files", json::array()},
                 {"mentions", json::array()}};
    json with = answers(json::array({room("r1", "Plans", {{"left", true}})}));
    with["messages"] = {{"entries", json::array({mine})}, {"older", false}, {"newer", false}};
    draw(with);
    ASSERT_TRUE(has("#message-m1"));
    EXPECT_EQ(text("#message-m1 .msg-sending"), "Sending…");
    EXPECT_EQ(text("#room-gone"),
              "You left this room. You can read what you have; nobody can write here any more.");
    EXPECT_FALSE(has("#signed-out"));

    js("window.draw({signedOut: true}); return 1;");
    settle();
    EXPECT_FALSE(has("#composer-area"));
    EXPECT_FALSE(has("#room-gone"));
    EXPECT_FALSE(has("#message-m1 .msg-sending"));
    EXPECT_EQ(text("#message-m1 .msg-unsent"),
              "Not sent: this computer was signed out of your account");
    EXPECT_EQ(text("#signed-out-text"), "This computer was signed out of your account. It can no "
                                        "longer post or get new messages.");
    EXPECT_EQ(text("#link-again"), "Link this computer again");
    EXPECT_EQ(text("#remove-copy"), "Remove this computer's copy");
    shoot("main-signed-out");

    answer("removeThisCopy", {{"reject", "a backup is running; try again in a moment"}});
    click("#link-again");
    EXPECT_EQ(text("#signed-out-error"), "a backup is running; try again in a moment");
    answer("removeThisCopy", nullptr);
    click("#remove-copy");
    EXPECT_FALSE(has("#signed-out-error"));
    EXPECT_EQ(calls("removeThisCopy"), json::array({json::array(), json::array()}));
}

// "Report this" beside the banner's text opens the fault report; a failed read keeps the text
// read before, a failed copy says why.
TEST_F(MainFrame, ReportThisOpensTheFaultReportFromTheBanner) {
    json with = answers(json::array({room("r1", "Plans")}));
    with["faultReportText"] = "quendal 0.1.0\nLast errors:\n";
    draw(with);
    js("window.draw({error: 'syncing failed: the relay is resting'}); return 1;");
    settle();
    EXPECT_EQ(text("#error-banner"), "syncing failed: the relay is resting Report this");
    click("#report-this");
    EXPECT_TRUE(has("#report-overlay [role=dialog][aria-label='Report a problem']"));
    EXPECT_EQ(calls("faultReportText"), json::array({json::array({nullptr})}));
    EXPECT_EQ(js("return document.getElementById('reporttext').textContent;"),
              "quendal 0.1.0\nLast errors:\n");
    answer("faultReportText", {{"reject", "the report could not be made"}});
    forget_calls();
    js("const m = document.getElementById('reportnote'); m.value = 'a';"
       "m.dispatchEvent(new Event('input', { bubbles: true })); return 1;");
    ASSERT_TRUE(page().wait_until("!!document.getElementById('report-error')"));
    EXPECT_EQ(calls("faultReportText"), json::array({json::array({"a"})}));
    EXPECT_EQ(text("#report-error"), "the report could not be made");
    EXPECT_EQ(js("return document.getElementById('reporttext').textContent;"),
              "quendal 0.1.0\nLast errors:\n");
    // Escape does not close it; only its own button does.
    type("#reportnote", page_harness::kEscape);
    EXPECT_TRUE(has("#report-overlay"));
    click("#report-close");
    EXPECT_FALSE(has("#report-overlay"));
    js("window.draw({error: ''}); return 1;");
    settle();
}

// The room's agents where the real program cannot easily go: own agents lacking keys offered
// again, failed reads and refused actions in their own lines, the choices a settings block
// sends, the ceiling's checks and the pause banner's answers.
TEST_F(MainFrame, TheRoomsAgentsShowEachFailureInItsLineAndSendTheChoicesMade) {
    json with = answers(json::array({room("r1", "Plans"), room("r2", "Other")}));
    with["members"] = json::array({{{"name", "Ada Lovelace"},
                                    {"me", true},
                                    {"handle", "ada.042"},
                                    {"role", "owner"},
                                    {"devices", 1}}});
    const json helper = {
        {"id", "aaaaaaaaaaaa"},
        {"name", "helper"},
        {"owner", true},
        {"canRemove", true},
        {"warnings",
         json::array({{{"code", "private"}, {"reason", "others here could reach your notes"}},
                      {{"code", "tools"}, {"reason", "a tool can write"}}})},
        {"canAnswerNow", false},
        {"providers", "Ollama"},
        {"missingKeys", true}};
    with["roomAgents"] = json::array({helper});
    with["agents"] = json::array({{{"id", "aaaaaaaaaaaa"}, {"name", "helper"}, {"runnable", true}},
                                  {{"id", "bbbbbbbbbbbb"}, {"name", "idle"}, {"runnable", false}}});
    with["agentRoomSettings"] = {
        {"react", "anyone"},
        {"answers", "own"},
        {"files", false},
        {"roomLimits", json::array({"this room allows no agents' files"})},
        {"warnings", json::array({{{"code", "own"}, {"reason", "posts on its own"}}})}};
    with["roomPauseCount"] = 12;
    draw(with);
    click("#open-members");
    ASSERT_TRUE(page().wait_until("!!document.querySelector('.room-agent')"));
    const std::string row = ".room-agent[data-agent=aaaaaaaaaaaa]";
    EXPECT_EQ(text(row + " .agent-state"), "agent · mine · not now");
    EXPECT_EQ(js("return [...document.querySelectorAll('.add-agent')].map((b) => "
                 "[b.textContent.trim(), b.disabled]);"),
              json::parse(R"([["helper", false], ["idle· cannot run on this computer", true]])"))
        << "an own agent lacking keys is offered again";

    // Warnings open one by one, kept by agent and code.
    press(row + " .agent-warning[data-code=tools] .agent-warning-button");
    EXPECT_EQ(js("return [...document.querySelectorAll('.agent-warning-reason')].map((e) => "
                 "e.textContent);"),
              json::array({"a tool can write"}));

    // A refused add and a failed read go to the agents line; the member rows stay.
    answer("addAgentToRoom", {{"reject", "the room refused the agent"}});
    press(".add-agent[data-agent=aaaaaaaaaaaa]");
    EXPECT_EQ(text("#room-agents-error"), "the room refused the agent");
    EXPECT_EQ(calls("addAgentToRoom"), json::array({json::array({"r1", "aaaaaaaaaaaa"})}));
    answer("roomAgents", {{"reject", "the agents of r1 could not be read"}});
    changed();
    EXPECT_EQ(text("#room-agents-error"), "the agents of r1 could not be read");
    EXPECT_FALSE(has(".room-agent"));
    EXPECT_EQ(
        js("return document.querySelectorAll('#member-list .member:not(.room-agent)').length;"), 1);
    answer("roomAgents", json::array({helper}));
    changed();
    EXPECT_FALSE(has("#room-agents-error"));
    EXPECT_TRUE(has(row + " .agent-warning[data-code=tools] .agent-warning-reason"))
        << "an open warning stays open across reads";

    // The block shows the view's choices and sends what is chosen.
    press(row + " .agent-settings-open");
    EXPECT_EQ(calls("agentRoomSettings"), json::array({json::array({"aaaaaaaaaaaa", "r1"})}));
    EXPECT_EQ(js("return [document.getElementById('agent-reacts').value, "
                 "document.getElementById('agent-answers').value, "
                 "document.getElementById('agent-files').checked];"),
              json::parse(R"(["anyone", "own", false])"));
    EXPECT_EQ(text("#agent-room-settings .agent-settings-view"),
              "⚠ posts on its own this room allows no agents' files");
    js("const s = document.getElementById('agent-reacts'); s.value = 'click';"
       "s.dispatchEvent(new Event('change', { bubbles: true })); return 1;");
    settle();
    EXPECT_TRUE(calls("setAgentRoom").empty()) << "nothing is sent before Save";
    answer("setAgentRoom", {{"reject", "a setting of the agent could not be saved"}});
    press("#agent-settings-save");
    EXPECT_EQ(calls("setAgentRoom"),
              json::parse(R"([["aaaaaaaaaaaa", "r1", "click", "own", false]])"));
    EXPECT_EQ(text("#agent-settings-error"), "a setting of the agent could not be saved");

    // The ceiling: out of range refused here, an empty field sends null.
    for (const std::string typed : {"0", "601", "2.5", "-3"}) {
        fill("#agent-ceiling", typed);
        press("#save-ceiling");
        EXPECT_EQ(text("#guard-error"),
                  "the ceiling is a whole number from 1 to 600, or empty for none")
            << typed;
    }
    EXPECT_TRUE(calls("setAgentCeiling").empty());
    answer("setAgentCeiling", nullptr);
    empty("#agent-ceiling");
    press("#save-ceiling");
    EXPECT_EQ(calls("setAgentCeiling"), json::parse(R"([["r1", null]])"));
    EXPECT_FALSE(has("#guard-error"));

    // A refused switch stays as the user set it until the room's own value changes.
    answer("setSuspicious", {{"reject", "only the owner or an admin can change this"}});
    press("#suspicious-off");
    EXPECT_EQ(text("#guard-error"), "only the owner or an admin can change this");
    EXPECT_EQ(js("return document.getElementById('suspicious-off').checked;"), true);
    json rights_on = rights();
    rights_on["suspiciousOff"] = true;
    answer("roomRights", rights_on);
    changed();
    json rights_off = rights();
    answer("roomRights", rights_off);
    changed();
    EXPECT_EQ(js("return document.getElementById('suspicious-off').checked;"), false);

    // The banner: a refused resume goes to the page's banner; a failed count hides it.
    EXPECT_EQ(text("#pause-banner"),
              "The agents paused after 10 answers to each other. Let them go on");
    answer("resumeRoom", {{"reject", "the room could not be resumed: offline"}});
    press("#let-them-go-on");
    EXPECT_EQ(text("#error-text"), "the room could not be resumed: offline");
    EXPECT_TRUE(has("#pause-banner"));
    answer("roomPauseCount", {{"reject", "locked"}});
    changed();
    EXPECT_FALSE(has("#pause-banner"));
    shoot("room-agents-scripted");

    // Another room closes the block: its choices were read for the first one.
    ASSERT_TRUE(has("#agent-room-settings"));
    click("#room-r2");
    EXPECT_TRUE(has(row));
    EXPECT_FALSE(has("#agent-room-settings"));
    EXPECT_EQ(text(row + " .agent-settings-open"), "Settings in this room");
}

// A room whose one message is Bob's, with helper, the user's agent, in it; the request status
// answers come from window.statuses in turn, and each call notes what the request's line showed
// when it came.
json asking_answers() {
    json with = answers(json::array({room("r1", "Plans"), room("r2", "Other")}));
    json row = {{"kind", "message"},      {"id", "m1"},
                {"author", "Bob"},        {"text", "Which way?"},
                {"at", kMarch4},          {"mine", false},
                {"files", json::array()}, {"mentions", json::array()}};
    with["messages"] = {{"entries", json::array({row})}, {"older", false}, {"newer", false}};
    with["roomAgents"] = json::array({{{"id", "aaaaaaaaaaaa"},
                                       {"name", "helper"},
                                       {"owner", true},
                                       {"canRemove", true},
                                       {"warnings", json::array()},
                                       {"canAnswerNow", true},
                                       {"providers", "Ollama"},
                                       {"missingKeys", false}}});
    return with;
}

const char *kStatuses = R"(
  window.asked = 0;
  window.answers.requestAnswer = () => 'req' + (++window.asked);
  window.statuses = {};
  window.seenLines = {};
  window.answers.answerRequestStatus = (agent, request) => {
    const line = document.querySelector('.request-line[data-request="' + request + '"] .request-text');
    (window.seenLines[request] ??= []).push(line ? line.textContent : null);
    const list = window.statuses[request] ?? [];
    const next = list.length > 1 ? list.shift() : list[0];
    if (next.drafts) window.answers.drafts = next.drafts;
    return next.reject ? Promise.reject(next.reject) : next.view;
  };
  return 1;
)";

json view(const std::string &state, const std::string &words, json extra = json::object()) {
    json v = {{"state", state}, {"words", words}, {"request", "req"}};
    v.update(extra);
    return {{"view", v}};
}
json refusal(const std::string &text) {
    return {{"reject", text}};
}

TEST_F(MainFrame, ARequestIsPolledThroughBusyRefusalsAndStopsOnAnyOtherFailure) {
    draw(asking_answers());
    js(kStatuses);
    const json draft = {{"id", "d1"},
                        {"agent", "aaaaaaaaaaaa"},
                        {"agentName", "helper"},
                        {"room", "r1"},
                        {"roomName", "Plans"},
                        {"text", "Go **north**."},
                        {"files", json::array()},
                        {"warnings", json::array()},
                        {"replyTo", "m1"},
                        {"model", "stand-in"},
                        {"computer", "ada-desk"},
                        {"why", "review"},
                        {"at", kMarch4},
                        {"agentInRoom", true}};
    json answered = view("answered", "helper's draft is ready", {{"draft", "d1"}});
    answered["drafts"] = json::array({draft});
    js("window.statuses.req1 = arguments[0]; return 1;",
       json::array({json::array({refusal("busy; try again in a moment"),
                                 refusal("a backup is running; try again in a moment"),
                                 view("taken", "helper is answering on ada-desk"), answered})}));
    click("#select-toggle");
    EXPECT_EQ(text("#select-toggle"), "Select: on");
    click(".msg .msg-reply .btn");
    wait_text(".request-line[data-request=req1] .request-text", "helper's draft is ready");
    wait("!!" + q("#draft-d1"));
    // Each read after the first saw the line the one before left: the two refusals, then the
    // program's words.
    json seen = js("return window.seenLines.req1;");
    ASSERT_EQ(seen.size(), 4u) << seen;
    EXPECT_EQ(seen[1], "busy; try again in a moment");
    EXPECT_EQ(seen[2], "a backup is running; try again in a moment");
    EXPECT_EQ(seen[3], "helper is answering on ada-desk");
    EXPECT_EQ(calls("requestAnswer"),
              json::array({json::array({"r1", "aaaaaaaaaaaa", json::array({"m1"}), "review"})}));
    EXPECT_EQ(text("#draft-d1 .draft-head"), "helper's draft stand-in · ada-desk");
    // Answered is final: no further read.
    settle(1800);
    EXPECT_EQ(calls("answerRequestStatus").size(), 4u);

    // Any other failure shows on the line and ends the polling.
    js("window.statuses.req2 = arguments[0]; return 1;",
       json::array({json::array({refusal("busy; try again in a moment"),
                                 refusal("the request's state could not be read: relay gone")})}));
    click(".msg .msg-reply .btn:nth-child(2)");
    wait_text(".request-line[data-request=req2] .request-text",
              "the request's state could not be read: relay gone");
    EXPECT_EQ(calls("requestAnswer").back(),
              json::array({"r1", "aaaaaaaaaaaa", json::array({"m1"}), "own"}));
    settle(1800);
    EXPECT_EQ(js("return window.seenLines.req2.length;"), 2);
    shoot("asks-scripted-lines");
}

TEST_F(MainFrame, RequestLinesEndOnAFinalStateOrDismissAndAPostReadsTheRoomAgain) {
    draw(asking_answers());
    js(kStatuses);
    js("window.statuses = arguments[0]; return 1;",
       json::array(
           {{{"req1", json::array({view("waiting", "asking helper…")})},
             {"req2", json::array({view("expired", "none of your computers took it")})},
             {"req3", json::array({view("answered", "helper posted it", {{"posted", "p1"}})})},
             {"req4", json::array({view("answered", "helper had nothing to add")})}}}));
    click("#select-toggle");
    const std::string review = ".msg .msg-reply .btn";
    const auto reads = [&](const std::string &request) {
        return js("return (window.seenLines[arguments[0]] ?? []).length;", json::array({request}))
            .get<int>();
    };

    // Waiting is read again 1,500 ms later, until Dismiss takes the line away.
    click(review);
    wait("(window.seenLines.req1 ?? []).length >= 2", std::chrono::seconds(30));
    click(".request-line[data-request=req1] .request-dismiss");
    EXPECT_FALSE(has(".request-line[data-request=req1]"));
    const int dismissed_at = reads("req1");
    EXPECT_EQ(js("return " + q(".request-dismiss") + "?.getAttribute('aria-label') ?? null;"),
              nullptr);

    // Expired is final and shows the program's words.
    click(review);
    wait_text(".request-line[data-request=req2] .request-text", "none of your computers took it");
    EXPECT_EQ(js("return " + q(".request-dismiss") + ".title;"), "Dismiss");
    EXPECT_EQ(js("return " + q(".request-dismiss") + ".getAttribute('aria-label');"), "Dismiss");

    // A post reads the drafts and the room's messages again; nothing to add reads neither.
    forget_calls();
    click(review);
    wait_text(".request-line[data-request=req3] .request-text", "helper posted it");
    wait("window.calls.some((c) => c[0] === 'messages')");
    EXPECT_EQ(calls("drafts").size(), 1u);
    forget_calls();
    click(review);
    wait_text(".request-line[data-request=req4] .request-text", "helper had nothing to add");
    settle(1800);
    EXPECT_TRUE(calls("drafts").empty());
    EXPECT_TRUE(calls("messages").empty());
    EXPECT_EQ(reads("req1"), dismissed_at) << "a dismissed request is not read again";
    EXPECT_EQ(reads("req2"), 1);
    EXPECT_EQ(reads("req3"), 1);
    EXPECT_EQ(reads("req4"), 1);

    // The lines stay, in the order asked, when another room is opened.
    click("#room-r2");
    EXPECT_EQ(js("return [...document.querySelectorAll('.request-line')].map((l) => "
                 "l.dataset.request);"),
              json::array({"req2", "req3", "req4"}));
    EXPECT_EQ(js("return " + q("#requests") + ".getAttribute('aria-live');"), "polite");
}

TEST_F(MainFrame, DraftCardsShowTheirTagsAndFailuresAndOnlyTheOpenRoomsDrafts) {
    json with = asking_answers();
    const auto draft = [](const std::string &id, const std::string &room, json extra) {
        json d = {{"id", id},
                  {"agent", "aaaaaaaaaaaa"},
                  {"agentName", "helper"},
                  {"room", room},
                  {"roomName", "Plans"},
                  {"text", "An answer."},
                  {"files", json::array()},
                  {"warnings", json::array()},
                  {"replyTo", nullptr},
                  {"model", nullptr},
                  {"computer", nullptr},
                  {"why", "review"},
                  {"at", kMarch4},
                  {"agentInRoom", true}};
        d.update(extra);
        return d;
    };
    with["drafts"] = json::array(
        {draft("d3", "r1",
               {{"why", "held: the answer holds a key"},
                {"files", json::array({{{"name", "plan.md"}, {"text", "x"}},
                                       {{"name", "notes.txt"}, {"text", "y"}}})},
                {"warnings", json::array({"an email address"})},
                {"model", "stand-in"}}),
         draft("d2", "r1", {{"why", "suspicious"}, {"agentInRoom", false}, {"computer", "desk"}}),
         draft("d1", "r2", json::object())});
    draw(with);
    // The drafts come with a "changed" (or a room chosen), not when the view starts.
    EXPECT_FALSE(has("#drafts"));
    changed();
    EXPECT_EQ(js("return [...document.querySelectorAll('.draft')].map((d) => d.dataset.draft);"),
              json::array({"d3", "d2"}));
    EXPECT_EQ(js("return " + q("#drafts") + ".getAttribute('aria-label');"),
              "Drafts waiting for you");
    EXPECT_EQ(text("#draft-d3 .held-badge"), "held: the answer holds a key");
    EXPECT_EQ(text("#draft-d3 .draft-where"), "stand-in");
    EXPECT_EQ(text("#draft-d3 .draft-files"), "plan.md notes.txt");
    EXPECT_EQ(text("#draft-d3 .draft-warning"), "the outgoing check found an email address");
    EXPECT_EQ(text("#draft-d2 .draft-tag"), "a message it was given looks suspicious");
    EXPECT_EQ(text("#draft-d2 .draft-where"), "desk");
    EXPECT_EQ(text("#draft-d2 .draft-gone"), "helper is no longer in this room");
    EXPECT_TRUE(disabled("#draft-d2 .draft-send"));
    EXPECT_FALSE(disabled("#draft-d2 .draft-discard"));
    click("#draft-d2 .draft-edit-open");
    EXPECT_TRUE(disabled("#draft-d2 .draft-send-edited"));
    EXPECT_EQ(content("#draft-d2 .draft-edit .lab"), "Edit the draft");
    EXPECT_EQ(js("return " + q("#draft-d2 textarea") + ".rows;"), 4);
    // Only one draft is edited at a time.
    click("#draft-d3 .draft-edit-open");
    EXPECT_FALSE(has("#draft-d2 textarea"));
    EXPECT_TRUE(has("#draft-d3 textarea"));

    // A failed send and a failed discard show on the card, which stays with its edit.
    answer("sendDraft", refusal("the answer could not be sent: offline"));
    fill("#draft-d3 textarea", "A better answer.");
    click("#draft-d3 .draft-send-edited");
    EXPECT_EQ(text("#draft-d3 .draft-error"), "the answer could not be sent: offline");
    EXPECT_EQ(calls("sendDraft").back(), json::array({"d3", "A better answer.", true, false}));
    EXPECT_EQ(js("return " + q("#draft-d3 textarea") + ".value;"), "A better answer.");
    answer("discardDraft", refusal("the draft could not be discarded: offline"));
    click("#draft-d2 .draft-discard");
    EXPECT_EQ(text("#draft-d2 .draft-error"), "the draft could not be discarded: offline");
    EXPECT_TRUE(has("#draft-d2"));
    shoot("asks-scripted-drafts");

    // A failed read of the drafts keeps the cards.
    answer("drafts", refusal("the room's name could not be read: locked"));
    changed();
    EXPECT_EQ(text("#drafts-error"), "the room's name could not be read: locked");
    EXPECT_TRUE(has("#draft-d3"));
    // The other room shows only its own.
    click("#room-r2");
    EXPECT_EQ(js("return [...document.querySelectorAll('.draft')].map((d) => d.dataset.draft);"),
              json::array({"d1"}));
}

} // namespace

namespace {

// Records every command the page calls, with its answer or failure, in window.invoked, from
// the bridge's own DOM events (the bridge object itself is frozen).
const char *kRecorder = R"(
  window.invoked = [];
  const byId = new Map();
  document.addEventListener('quendal:invoke', (e) => {
    const c = JSON.parse(e.detail);
    if (c.cmd.startsWith('plugin:')) return;
    const call = { command: c.cmd, args: c.args };
    byId.set(c.id, call);
    window.invoked.push(call);
  });
  document.addEventListener('quendal:answer', (e) => {
    const a = JSON.parse(e.detail);
    const call = byId.get(a.id);
    if (!call) return;
    byId.delete(a.id);
    if (a.ok) call.answer = a.value;
    else call.failure = a.value;
  });
  return true;
)";

using page_peers::Peer;

class MainScreen : public page_harness::PageSuite<MainScreen> {
public:
    static page_harness::Options options(std::string relay) {
        return {.relay = std::move(relay),
                .prepare = page_account::register_browser,
                .env = {{"TZ", "America/New_York"}},
                .dunst = true};
    }

protected:
    // Calls a command through the program's bridge, as the page does.
    json command(const std::string &name, const json &args) {
        auto r = page().execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__QUENDAL__.invoke(arguments[0], arguments[1]).then("
            "(a) => done({answer: a ?? null}), (f) => done({failure: String(f)}));",
            json::array({name, args}));
        EXPECT_TRUE(r) << r.error();
        return r ? *r : json();
    }
    // The recorded calls of `command`: their arguments.
    json invoked(const std::string &command) {
        return js("return window.invoked.filter((c) => c.command === arguments[0]);",
                  json::array({command}));
    }

    // The account is made once, by the first test that needs it.
    void signed_up() {
        static bool done = false;
        if (done)
            return;
        ASSERT_TRUE(page().wait_until("!!document.getElementById('login-google')"));
        ASSERT_TRUE(page().execute(kRecorder));
        ASSERT_EQ(
            page_account::sign_up(*app, relay->base(), {"ada-1", "Ada Lovelace", "ada", "123"}),
            "");
        done = true;
    }
};

TEST_F(MainScreen, WithNoRoomsThePlaceholderThenAPeersRoomComesInWithoutAnyAction) {
    signed_up();
    ASSERT_TRUE(page().wait_until("!!document.querySelector('.placeholder')")) << text("#app");
    EXPECT_EQ(text(".placeholder"), "Make a room on the left to start talking.");
    EXPECT_EQ(text(".you-row"), "AL Ada Lovelace ada.123");
    // Reported once the frame has drawn, not waited for.
    ASSERT_TRUE(page().wait_until("window.invoked.some((c) => c.command === 'set_room_in_view')"));
    json in_view = invoked("set_room_in_view");
    ASSERT_EQ(in_view.size(), 1u) << in_view.dump();
    EXPECT_EQ(in_view[0]["args"], json({{"room", nullptr}}));
    EXPECT_GE(invoked("rooms").size(), 1u);

    // A room a peer makes with the user comes in through the program's own sync, is selected as
    // the first room, and the peer's message shows, all without any action here.
    json sync = command("sync", json::object());
    ASSERT_FALSE(sync.contains("failure")) << sync.dump();
    Peer bob;
    ASSERT_EQ(bob.sign_up(relay->base(), "bob", "Bob Builder"), "");
    auto shared = bob.client->create_room("Bob's room");
    ASSERT_TRUE(shared) << shared.error().message();
    auto added = bob.client->add_person(*shared, "ada.123");
    ASSERT_TRUE(added) << added.error().message();
    ASSERT_TRUE(page().wait_until("document.getElementById('room-title')?.textContent === "
                                  "\"# Bob's room\"",
                                  std::chrono::seconds(60)))
        << text("#app") << "\n"
        << app->log();
    EXPECT_FALSE(has(".placeholder"));
    auto posted_by_bob = bob.client->post_with_mentions(*shared, "hello from Bob", {});
    ASSERT_TRUE(posted_by_bob) << posted_by_bob.error().message();
    ASSERT_TRUE(
        page().wait_until("document.getElementById('app').innerText.includes('hello from Bob')",
                          std::chrono::seconds(60)))
        << text("#app");
    shoot("main-peer-room");

    // A room made here: "changed" reads the list; the selected room stays, and choosing the new
    // one reads it.
    json made = command("create_room", {{"name", "  Plans  "}});
    ASSERT_TRUE(made.contains("answer")) << made.dump();
    const std::string id = made["answer"];
    ASSERT_TRUE(page().wait_until("!!document.getElementById(" + json("room-" + id).dump() + ")"))
        << text("#app");
    EXPECT_EQ(text("#room-title"), "# Bob's room");
    const json mark = js("return window.invoked.length;");
    click("#room-" + id);
    ASSERT_TRUE(page().wait_until("document.getElementById('room-title')?.textContent === "
                                  "'# Plans'"))
        << text("#app");
    EXPECT_TRUE(has("#composer-area"));
    EXPECT_FALSE(has(".placeholder"));
    ASSERT_TRUE(page().wait_until("window.invoked.some((c) => c.command === 'set_room_in_view' "
                                  "&& c.args.room === " +
                                  json(id).dump() + ")"));
    // The room's reads went to the new room, up to the first that failed (its text in the
    // banner; commands of other screens may not be there yet).
    ASSERT_TRUE(
        page().wait_until("window.invoked.some((c) => c.command === 'messages' && 'answer' in c)"));
    // (Reads of the room shown before, begun before the click, may still answer after it: the
    // list starts at the first read of the new room.)
    json reads = js("const after = window.invoked.slice(arguments[0]).filter((c) => c.args && "
                    "'room' in c.args && c.command !== 'set_room_in_view');"
                    "return after.slice(after.findIndex((c) => c.args.room === arguments[1]));",
                    json::array({mark, id}));
    ASSERT_FALSE(reads.empty());
    for (const json &c : reads)
        EXPECT_EQ(c["args"]["room"], id) << c.dump();
    if (json rights = invoked("room_rights"); !rights.empty() && rights.back().contains("answer")) {
        // This person owns it: Rename and the room menu show.
        ASSERT_TRUE(page().wait_until("!!document.getElementById('rename-room')"));
        EXPECT_TRUE(has("#room-menu"));
    }

    // A post here is read back with the room's messages after its "changed".
    json posted =
        command("post", {{"room", id}, {"text", "hello from Ada"}, {"mentions", json::array()}});
    ASSERT_TRUE(posted.contains("answer")) << posted.dump();
    ASSERT_TRUE(
        page().wait_until("window.invoked.some((c) => c.command === 'messages' && "
                          "(c.answer?.entries || []).some((m) => m.text === 'hello from Ada'))"));
    shoot("main-room");
}

TEST_F(MainScreen, SettingsTakesTheRoomOutOfViewAndClosingItPutsItBack) {
    signed_up();
    // A room of its own in view, whichever cases ran before.
    json made = command("create_room", {{"name", "Settings view"}});
    ASSERT_TRUE(made.contains("answer")) << made.dump();
    const std::string room = made["answer"];
    ASSERT_TRUE(page().wait_until("!!document.getElementById(" + json("room-" + room).dump() + ")"))
        << text("#app");
    click("#room-" + room);
    ASSERT_TRUE(page().wait_until(
        "document.getElementById('room-title')?.textContent === '# Settings view'"))
        << text("#app");
    const std::string before = std::to_string(invoked("set_room_in_view").size());
    click("#open-settings");
    ASSERT_TRUE(page().wait_until("!!document.getElementById('panel-settings')"));
    ASSERT_TRUE(page().wait_until("window.invoked.filter((c) => c.command === 'set_room_in_view')"
                                  ".length === " +
                                  before + " + 1"));
    EXPECT_EQ(invoked("set_room_in_view").back()["args"], json({{"room", nullptr}}));
    // The panel's first reads ran against the real program (its own line shows what failed).
    ASSERT_TRUE(page().wait_until("window.invoked.some((c) => c.command === 'invites')"));
    click("#close-panel");
    ASSERT_TRUE(page().wait_until("!document.getElementById('panel-settings')"));
    ASSERT_TRUE(page().wait_until("window.invoked.filter((c) => c.command === 'set_room_in_view')"
                                  ".length === " +
                                  before + " + 2"));
    EXPECT_NE(invoked("set_room_in_view").back()["args"]["room"], nullptr);
    // Members keeps it in view.
    click("#open-members");
    ASSERT_TRUE(page().wait_until("!!document.getElementById('panel-members')"));
    ASSERT_TRUE(page().wait_until("window.invoked.some((c) => c.command === 'own_names')"));
    EXPECT_EQ(invoked("set_room_in_view").size(), std::stoul(before) + 2);
    shoot("main-room-members");
    click("#close-panel");
}

// The room in view as the program sees it, through the notifications dunst on the instance's
// bus is given: with the window focused, a peer's message in the selected room raises none;
// with Settings or the search view open it does; closing Settings puts the room in view again.
TEST_F(MainScreen, NotificationsFollowTheRoomInView) {
    signed_up();
    Peer cat;
    ASSERT_EQ(cat.sign_up(relay->base(), "cat", "Cat Stevens"), "");
    auto made = cat.client->create_room("Cat's room");
    ASSERT_TRUE(made) << made.error().message();
    const std::string room = *made;
    auto added = cat.client->add_person(room, "ada.123");
    ASSERT_TRUE(added) << added.error().message();
    ASSERT_TRUE(page().wait_until("!!document.getElementById(" + json("room-" + room).dump() + ")",
                                  std::chrono::seconds(60)))
        << text("#app");
    click("#room-" + room);
    ASSERT_TRUE(page().wait_until(
        "document.getElementById('room-title')?.textContent === \"# Cat's room\""));
    // The notification rules read the window's focus: it is given, not hoped for.
    auto focused = app->focus();
    ASSERT_TRUE(focused) << focused.error();

    // Waits until the program has told the room in view, as the page asked.
    auto reported = [&](const json &in_view) {
        ASSERT_TRUE(page().wait_until(
            "(() => { const r = window.invoked.filter((c) => c.command === 'set_room_in_view')"
            ".pop(); return !!r && r.args.room === " +
            in_view.dump() + " && 'answer' in r; })()"))
            << invoked("set_room_in_view").dump();
    };
    reported(room);
    auto says = [&](const std::string &line) {
        auto posted = cat.client->post_with_mentions(room, line, {});
        ASSERT_TRUE(posted) << posted.error().message();
    };
    auto shown = [&](const std::string &line) {
        ASSERT_TRUE(page().wait_until("document.getElementById('messages')?.textContent"
                                      ".includes(" +
                                          json(line).dump() + ")",
                                      std::chrono::seconds(60)))
            << text("#app");
    };
    // The lines dunst was given, in order.
    auto notified = [&] {
        std::vector<std::string> lines;
        for (const auto &n : app->notifications())
            lines.push_back(n.summary + " | " + n.body);
        return lines;
    };
    auto wait_notified = [&](const std::string &line) {
        for (int i = 0; i < 100; ++i) {
            for (const auto &l : notified())
                if (l.find(line) != std::string::npos)
                    return;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        ADD_FAILURE() << "no notification of " << line;
    };

    // What came before this test (the other rooms' messages) stays out of the count.
    const std::size_t before = notified().size();
    says("seen in the room");
    shown("seen in the room");

    click("#open-settings");
    reported(nullptr);
    says("while Settings is open");
    wait_notified("while Settings is open");
    shoot("main-notified-settings");

    click("#close-panel");
    reported(room);
    says("seen again");
    shown("seen again");

    type("#search", "zzz");
    ASSERT_TRUE(page().wait_until("!!document.querySelector('.search-view')"));
    reported(nullptr);
    says("while searching");
    wait_notified("while searching");
    click("#search-close");
    reported(room);
    says("seen at last");
    shown("seen at last");

    // Only the two that came while no room was in view.
    std::vector<std::string> lines = notified();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("while Settings is open"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("while searching"), std::string::npos) << lines[1];
    shoot("main-room-in-view");
}

} // namespace

namespace {

// British English, made with localedef into the build folder (the system may have no locale but
// C); the web view takes its default locale from the process's.
std::string british_locale() {
    const std::filesystem::path dir = std::filesystem::path(QUENDAL_BINARY_DIR) / "page-locale";
    if (std::filesystem::exists(dir / "en_GB.UTF-8"))
        return dir.string();
    std::filesystem::create_directories(dir);
    const std::string made =
        "localedef -i en_GB -f UTF-8 '" + (dir / "en_GB.UTF-8").string() + "' >/dev/null 2>&1";
    return std::system(made.c_str()) == 0 ? dir.string() : "";
}

class BritishTimes : public page_harness::PageSuite<BritishTimes> {
public:
    static page_harness::Options options(std::string relay) {
        return {.relay = std::move(relay),
                .env = {{"LOCPATH", british_locale()},
                        {"LANG", "en_GB.UTF-8"},
                        {"LC_ALL", "en_GB.UTF-8"},
                        {"TZ", "America/New_York"}}};
    }
};

TEST_F(BritishTimes, TimesFollowTheLocale) {
    if (british_locale().empty())
        GTEST_SKIP() << "localedef could not make en_GB.UTF-8";
    auto got = app->page().execute_async(R"(
        const done = arguments[arguments.length - 1];
        import('/text.js').then((t) => done({
          time: t.timeOfDay(arguments[0]),
          evening: t.timeOfDay(arguments[0] + 12 * 3600 * 1000),
          day: t.dayAndMonth(arguments[0]),
          locale: new Intl.DateTimeFormat().resolvedOptions().locale,
        }), (e) => done(String(e)));)",
                                         json::array({kMarch4}));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["locale"], "en-GB") << *got;
    EXPECT_EQ((*got)["time"], "09:41");
    EXPECT_EQ((*got)["evening"], "21:41");
    EXPECT_EQ((*got)["day"], "4 March");
}

} // namespace
