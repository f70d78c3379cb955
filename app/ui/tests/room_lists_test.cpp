// The side bar's rooms, the search and the message column on the real program: the user signs
// up through the browser on the stand-in relay; peers are core clients signed up through the
// relay's test provider, sharing rooms with the user and posting into them.
#include "app/ui/tests/page_account.h"
#include "app/ui/tests/page_peers.h"
#include "app/ui/tests/page_suite.h"

#include "core/records/message.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <thread>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using page_harness::kBackspace;
using page_harness::kEnter;

using page_peers::Peers;

class RoomLists : public page_peers::PeerSuite<RoomLists> {
protected:
    void SetUp() override {
        PageSuite<RoomLists>::SetUp();
        sign_up_ada();
        if (!peers) {
            peers = new Peers(relay->base());
            peers->sign_up("bob", "Bob Builder");
        }
    }

    void choose(const std::string &room) { click("#room-" + room); }
    // The room's owner among the peers adds the peer `name`, who joins the room.
    void add_peer(const std::string &owner, const std::string &room, const std::string &name) {
        auto added = peers->dev(owner).add_person(room, name + ".123");
        ASSERT_TRUE(added) << added.error().message();
        auto joined = peers->dev(name).sync_all();
        ASSERT_TRUE(joined) << joined.error().message();
    }
    // Chooses the room once its row is here; waits until the column shows `line`, when given.
    void open_room(const std::string &room, const std::string &line = "") {
        wait("!!document.getElementById('room-" + room + "')", std::chrono::seconds(60));
        choose(room);
        if (!line.empty())
            wait("document.getElementById('messages')?.textContent.includes(" + json(line).dump() +
                     ")",
                 std::chrono::seconds(60));
    }
    // Posts as the page's composer would, and waits for the card.
    void post(const std::string &room, const std::string &text) {
        json answer = invoke("send_with_attachments",
                             {{"room", room}, {"text", text}, {"mentions", json::array()}});
        if (answer.is_object() && answer.contains("error"))
            answer = invoke("post", {{"room", room}, {"text", text}, {"mentions", json::array()}});
        ASSERT_FALSE(answer.is_object() && answer.contains("error")) << answer.dump();
    }
    // The column's distance from its bottom, in pixels.
    double from_bottom() {
        auto r = page().execute("const c = document.getElementById('messages');"
                                "return c.scrollHeight - c.scrollTop - c.clientHeight;");
        EXPECT_TRUE(r) << r.error();
        return r ? r->get<double>() : -1;
    }
};

// Watches, from now on, whether the rows, the search input and the new-room controls were ever
// all disabled at once; window.__allDisabled tells.
const char *kWatchDisabled = R"(
    window.__allDisabled = false;
    const check = () => {
      const rows = [...document.querySelectorAll('.room-row')];
      if (rows.length && rows.every((r) => r.disabled) && document.getElementById('search').disabled &&
          document.getElementById('new-room').disabled && document.getElementById('new-room-make').disabled)
        window.__allDisabled = true;
    };
    if (window.__watch) window.__watch.disconnect();
    window.__watch = new MutationObserver(check);
    window.__watch.observe(document.body, { subtree: true, attributes: true, childList: true });
    return true;
)";

TEST_F(RoomLists, NewRoomsAreMadeTrimmedAndSelectedAndFailuresShowInTheBanner) {
    EXPECT_EQ(content("#no-rooms"), "No rooms yet.");
    EXPECT_EQ(js("return document.getElementById('new-room-make').disabled;"), true);
    // Enter in an empty field makes nothing.
    type("#new-room", kEnter);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(invoke("rooms", json::object()), json::array());
    EXPECT_EQ(js("return document.querySelectorAll('.room-row').length;"), 0);
    shoot("rooms-empty");

    ASSERT_TRUE(run(kWatchDisabled) == true);
    type("#new-room", "  Plans ");
    EXPECT_EQ(js("return document.getElementById('new-room-make').disabled;"), false);
    click("#new-room-make");
    wait("!!document.querySelector('.room-row.on')");
    EXPECT_EQ(content(".room-row.on .room-name"), "# Plans");
    EXPECT_EQ(js("return document.getElementById('new-room').value;"), "");
    EXPECT_EQ(js("return window.__allDisabled;"), true);
    EXPECT_FALSE(page().find("#no-rooms"));
    wait("!!document.getElementById('no-messages')");
    EXPECT_EQ(content("#no-messages"), "No messages yet. Say something.");
    EXPECT_EQ(room_id("Plans").size(), 32u);

    // Enter in the field makes the room as the button does.
    type("#new-room", std::string("Later") + kEnter);
    wait("document.querySelector('.room-row.on .room-name')?.textContent === '# Later'");
    // The rows in the program's order: both without messages, so by id.
    json names =
        js("return [...document.querySelectorAll('#rooms .room-name')].map((e) => e.textContent);");
    EXPECT_EQ(names.size(), 2u);

    // The program's refusal goes to the banner; the field keeps its text.
    const std::string long_name(101, 'x');
    type("#new-room", long_name);
    click("#new-room-make");
    wait("[...document.querySelectorAll('.banner')].some((b) => b.textContent.includes('100'))");
    EXPECT_EQ(js("return document.getElementById('new-room').value;"), long_name);
    empty("#new-room");
    shoot("rooms-made");
}

TEST_F(RoomLists, OwnCardsAreMirroredAndARefusedPostOffersPostAgainAndRemove) {
    const std::string room = room_id("Plans");
    ASSERT_FALSE(room.empty());
    choose(room);
    post(room, "Hello **there**");
    wait("!!document.querySelector('.msg.mine')");
    EXPECT_EQ(content(".msg.mine .msg-author"), "Ada Lovelace");
    EXPECT_EQ(content(".msg.mine .msg-text"), "Hello there");
    EXPECT_EQ(js("return document.querySelector('.msg.mine .msg-text strong')"
                 "?.textContent;"),
              "there");
    EXPECT_EQ(js("return getComputedStyle(document.querySelector('.msg.mine'))"
                 ".flexDirection;"),
              "row-reverse");
    json id = js("return document.querySelector('.msg.mine').id;");
    EXPECT_TRUE(id.get<std::string>().starts_with("message-")) << id;
    // No delivery line for a sent post; the reply row stands over the card's foot, out of its
    // flow, so the card ends where its text does.
    EXPECT_FALSE(page().find(".msg.mine .msg-sending"));
    EXPECT_EQ(js("return getComputedStyle(document.querySelector('.msg.mine "
                 ".msg-reply')).position;"),
              "absolute");
    json spare = js(R"(
        const card = document.querySelector('.msg.mine');
        const s = getComputedStyle(card);
        const inner = card.getBoundingClientRect().height - parseFloat(s.paddingTop) -
          parseFloat(s.paddingBottom) - parseFloat(s.borderTopWidth) -
          parseFloat(s.borderBottomWidth);
        const head = card.querySelector('.msg-head').getBoundingClientRect();
        const text = card.querySelector('.msg-text').getBoundingClientRect();
        return inner - (text.bottom - head.top);)");
    EXPECT_LE(spare.get<double>(), 8.0) << spare;

    // The relay refuses the next post.
    ::json::Sorted next = ::json::Sorted::object();
    next["op"] = "send";
    next["reply"] = ::json::Sorted::object();
    next["reply"]["refused"] = "posting is closed for tests";
    peers->test_op("bob", "testNext", next);
    json refused =
        invoke("post", {{"room", room}, {"text", "refused one"}, {"mentions", json::array()}});
    // Choosing the room reads it again, whether or not the refused post said "changed".
    choose(room);
    wait("!!document.querySelector('.msg-failed')");
    EXPECT_EQ(content(".msg-failed > div:first-child"), "Not sent: posting is closed for tests");
    json buttons =
        js("return [...document.querySelectorAll('.msg-failed button')].map((b) => b.textContent"
           ".trim());");
    EXPECT_EQ(buttons, json::array({"Post again", "Remove"})) << refused.dump();
    shoot("messages-own");
}

TEST_F(RoomLists, ARoomOpensAtItsNewestMessageAndFollowsTheBottomWhileTheReaderIsThere) {
    make_room("Long");
    const std::string room = room_id("Long");
    for (int from = 1; from <= 200; from += 10) {
        json posted = run(R"(
            for (let i = args[1]; i < args[1] + 10; i++)
              await window.__QUENDAL__.invoke('post', { room: args[0], text: 'line ' + i, mentions: [] });
            return true;)",
                          json::array({room, from}));
        ASSERT_EQ(posted, true) << posted.dump();
    }
    // Open it afresh from another room: the column holds the newest window of it, not all.
    const int window = run("const m = await import('/message_list.js'); return m.windowCount;");
    ASSERT_LT(window, 200);
    std::string other = room_id("Plans");
    if (other.empty())
        other = make_room("Plans");
    choose(other);
    wait("!document.querySelector('#messages .msg-text') || "
         "document.querySelector('#messages .msg-text').textContent !== 'line 141'");
    choose(room);
    wait("[...document.querySelectorAll('#messages .msg-text')].pop()?.textContent.trim() === "
         "'line 200'");
    EXPECT_EQ(js("return document.querySelectorAll('#messages .msg').length;"), window);
    EXPECT_EQ(content("#messages .msg .msg-text"), "line " + std::to_string(201 - window));
    EXPECT_LE(from_bottom(), 2.0);
    EXPECT_EQ(js("const c = document.getElementById('messages').getBoundingClientRect();"
                 "const last = [...document.querySelectorAll('#messages .msg')].pop()"
                 ".getBoundingClientRect();"
                 "return last.bottom <= c.bottom + 1 && last.top >= c.top;"),
              true);
    shoot("messages-long");
    // The column itself scrolls, inside the window.
    EXPECT_EQ(js("const c = document.getElementById('messages');"
                 "return c.scrollHeight > c.clientHeight + 1000 && "
                 "c.getBoundingClientRect().bottom <= window.innerHeight;"),
              true);

    // A new row keeps the bottom in view; the rows still shown are kept as they are.
    ASSERT_TRUE(page().execute("const rows = document.querySelectorAll('#messages .msg');"
                               "rows[rows.length - 1].__kept = 1; rows[rows.length - 1]"
                               ".querySelector('.msg-text').firstChild.__kept = 1; return true;"));
    post(room, "line 201");
    wait("[...document.querySelectorAll('#messages .msg-text')].pop()?.textContent.trim() === "
         "'line 201'");
    EXPECT_LE(from_bottom(), 2.0);
    EXPECT_EQ(js("const row = document.querySelector('#messages .msg:nth-last-child(2)');"
                 "return [row.__kept, row.querySelector('.msg-text').firstChild.__kept];"),
              json::array({1, 1}));

    // Scrolled up, away from both ends, the view stays put.
    ASSERT_TRUE(page().execute("const c = document.getElementById('messages'); c.scrollTop = 1000;"
                               "c.dispatchEvent(new Event('scroll')); return true;"));
    ASSERT_TRUE(page().execute(R"(
        window.__scrolls = [];
        const c = document.getElementById('messages');
        c.addEventListener('scroll', () => window.__scrolls.push([c.scrollTop,
          document.querySelectorAll('#messages .msg').length, c.isConnected]));
        new MutationObserver((ms) => window.__scrolls.push(['mut', ms.length,
          ms.reduce((n, m) => n + m.removedNodes.length, 0)])).observe(c, { childList: true, subtree: true });
        return true;)"));
    const int before_post =
        page().execute("return document.querySelectorAll('#messages .msg').length;")->get<int>();
    post(room, "line 202");
    wait("document.querySelectorAll('#messages .msg').length === " +
         std::to_string(before_post + 1));
    // The layout work after the new row (the column's effects, its size watch) has run.
    ASSERT_EQ(run("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                  "return true;"),
              true);
    EXPECT_EQ(js("return document.getElementById('messages').scrollTop;"), 1000)
        << page().execute("return window.__scrolls;")->dump();

    // Near the top, older rows come in above, and the row in view stays where it stood.
    ASSERT_TRUE(page().execute(R"(
        const c = document.getElementById('messages');
        c.scrollTop = 0;
        const first = document.querySelector('#messages .msg');
        window.__top = [first.id, first.getBoundingClientRect().top];
        return true;)"));
    wait("document.querySelector('#messages .msg').id !== window.__top[0]");
    EXPECT_EQ(js(R"(
        const el = document.getElementById(window.__top[0]);
        return !!el && Math.abs(el.getBoundingClientRect().top - window.__top[1]) < 2 &&
          document.getElementById('messages').scrollTop > 0;)"),
              true);
    // Scrolled through to the oldest row, the column never holds more than its most.
    const int most = run("const m = await import('/message_list.js'); return m.mostLoaded;");
    for (int i = 0; i < 40; ++i) {
        if (js("return document.querySelector('#messages .msg-text').textContent.trim();") ==
            "line 1")
            break;
        ASSERT_TRUE(page().execute("document.getElementById('messages').scrollTop = 0;"
                                   "window.__first = document.querySelector('#messages .msg').id;"
                                   "return 1;"));
        wait("document.querySelector('#messages .msg').id !== window.__first || "
             "document.querySelector('#messages .msg-text').textContent.trim() === 'line 1'");
        EXPECT_LE(js("return document.querySelectorAll('#messages .msg').length;"), most);
    }
    EXPECT_EQ(content("#messages .msg .msg-text"), "line 1");
    EXPECT_LE(js("return document.querySelectorAll('#messages .msg').length;"), most);

    // The column is one Tab stop: from the room head's last control the composer is a few
    // presses away, and the arrow keys move between the cards.
    constexpr const char *tab = "\xee\x80\x84";
    ASSERT_TRUE(page().execute("document.getElementById('room-menu').focus(); return 1;"));
    int presses = 0;
    std::vector<std::string> path;
    while (presses < 12 && js("return document.activeElement?.id ?? '';") != "composer") {
        ASSERT_TRUE(page().press(tab));
        ++presses;
        path.push_back(page()
                           .execute("const e = document.activeElement; return (e?.id || "
                                    "e?.className || e?.tagName) ?? '';")
                           ->get<std::string>());
    }
    EXPECT_LE(presses, 5) << json(path).dump();
    ASSERT_TRUE(page().press(tab, "\xee\x80\x88")); // Shift+Tab, back towards the column
    while (js("return document.activeElement?.classList.contains('msg') ?? false;") != true &&
           presses++ < 12)
        ASSERT_TRUE(page().press(tab, "\xee\x80\x88"));
    const std::string first =
        page().execute("return document.activeElement.id;")->get<std::string>();
    ASSERT_TRUE(page().press("\xee\x80\x93")); // Up
    const std::string above =
        page().execute("return document.activeElement.id;")->get<std::string>();
    EXPECT_EQ(js("return document.getElementById(arguments[0])"
                 ".previousElementSibling?.id;",
                 json::array({first})),
              above);
    EXPECT_EQ(js("return [...document.querySelectorAll('#messages .msg')]"
                 ".filter((c) => c.tabIndex === 0).map((c) => c.id);"),
              json::array({above}));
    ASSERT_TRUE(page().press("\xee\x80\x95")); // Down
    EXPECT_EQ(js("return document.activeElement.id;"), first);

    // End goes to the column's last card and brings it into view; near the newer end the newer
    // rows come in and the oldest held are let go of, while the card keeps the focus. (A read
    // asked for earlier may land first: each press goes to the last card of its moment.)
    const std::string last_card = "[...document.querySelectorAll('#messages .msg')].pop()";
    const std::string last_text =
        "return " + last_card + ".querySelector('.msg-text').textContent.trim();";
    for (int i = 0; i < 10 && js(last_text) != "line 202"; ++i) {
        ASSERT_TRUE(page().press("\xee\x80\x90")); // End
        const json pressed = js("return document.activeElement.id;");
        ASSERT_TRUE(pressed.is_string() && pressed.get<std::string>().starts_with("message-"))
            << pressed;
        wait(last_card + ".id !== " + pressed.dump() + " || " + last_card +
             ".querySelector('.msg-text').textContent.trim() === 'line 202'");
        EXPECT_EQ(js("return document.activeElement.id;"), pressed);
    }
    EXPECT_EQ(js(last_text), "line 202");
}

TEST_F(RoomLists, AnAnswerForARoomNoLongerSelectedChangesNothing) {
    const std::string plans = room_id("Plans");
    const std::string longer = room_id("Long");
    choose(plans);
    wait("document.querySelectorAll('#messages .msg').length < 10");
    // Long is chosen and left again before its messages can answer; none of its rows may show.
    json seen = run(R"(
        const ids = new Set((await window.__QUENDAL__.invoke('messages', { room: args[1] }))
          .map((m) => m.kind + '-' + m.id));
        let shown = 0;
        const watch = new MutationObserver(() => {
          for (const e of document.querySelectorAll('#messages [id]')) if (ids.has(e.id)) shown++;
        });
        watch.observe(document.body, { subtree: true, childList: true });
        document.getElementById('room-' + args[1]).click();
        document.getElementById('room-' + args[0]).click();
        await new Promise((r) => setTimeout(r, 3000));
        watch.disconnect();
        return [shown, document.querySelector('.room-row.on').id];)",
                    json::array({plans, longer}));
    EXPECT_EQ(seen, json::array({0, "room-" + plans}));
    EXPECT_LT(js("return document.querySelectorAll('#messages .msg').length;"), 10);
}

TEST_F(RoomLists, SearchRunsOnceAfterTypingStopsAndJumpsToTheHit) {
    const std::string room = room_id("Plans");
    post(room, "hel is a word here");
    post(room, "hello from the plans room");
    // What the search view shows from here on, with the time.
    ASSERT_TRUE(page().execute(R"(
        window.__searchLog = [];
        const note = () => window.__searchLog.push([performance.now(),
          [...document.querySelectorAll('.hit-snippet')].map((e) => e.textContent),
          document.getElementById('search-state')?.textContent ?? null]);
        if (window.__searchWatch) window.__searchWatch.disconnect();
        window.__searchWatch = new MutationObserver(note);
        window.__searchWatch.observe(document.body, { subtree: true, childList: true,
                                                      characterData: true });
        // When the page took each key, however late the test hears of it.
        if (!window.__keyWatch) {
          window.__keyWatch = true;
          document.getElementById('search').addEventListener(
              'input', () => { window.__keyTimes.push(performance.now()); }, true);
        }
        return true;)"));
    auto box = page().find("#search");
    ASSERT_TRUE(box);
    // One burst of keys, each within 250 ms of the one before. On a loaded machine a key can
    // come later than that, and the search then rightly runs in between; such a burst is typed
    // again.
    json log;
    double last_key = 0;
    for (int burst = 0; burst < 3; ++burst) {
        js("window.__searchLog = []; window.__keyTimes = []; return 1;");
        ASSERT_TRUE(page().type(*box, "hello"));
        wait("window.__keyTimes.length === 5");
        wait("!!document.querySelector('.search-view')");
        wait("document.querySelectorAll('.hit').length > 0");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        log = js("return window.__searchLog;");
        last_key = js("return window.__keyTimes[4];").get<double>();
        if (js("const t = window.__keyTimes; return t.every((v, i) => i === 0 || v - t[i - 1] < "
               "250);") == true)
            break;
        empty("#search");
        wait("!document.querySelector('.search-view')");
    }
    // "Searching…" first, then the hits for "hello" (the earlier "Hello **there**" as well),
    // never one for "hel", no earlier than 250 ms after the last key (less the time the key's
    // answer took to come back).
    ASSERT_FALSE(log.empty());
    double first_hit = -1;
    bool searching_first = false;
    for (const auto &entry : log) {
        EXPECT_NE(entry[2], "No matches.") << log.dump();
        if (first_hit < 0 && entry[2] == "Searching…")
            searching_first = true;
        for (const auto &snippet : entry[1])
            EXPECT_NE(snippet, "hel is a word here") << log.dump();
        if (first_hit < 0 && !entry[1].empty())
            first_hit = entry[0].get<double>();
    }
    EXPECT_TRUE(searching_first) << log.dump();
    EXPECT_GE(first_hit - last_key, 200) << log.dump();
    EXPECT_EQ(content(".hit .hit-room"), "# Plans");
    EXPECT_TRUE(content(".hit .hit-by").starts_with("Ada Lovelace")) << content(".hit .hit-by");
    EXPECT_EQ(content(".hit .hit-snippet"), "hello from the plans room");
    EXPECT_EQ(content("#search-count"), "2 results");
    EXPECT_EQ(content(".hit:nth-child(2) .hit-snippet"), "Hello **there**");
    shoot("search");

    click(".hit");
    wait("!!document.querySelector('.msg.found')");
    EXPECT_FALSE(page().find(".search-view"));
    EXPECT_EQ(content(".msg.found .msg-text"), "hello from the plans room");

    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    EXPECT_FALSE(page().find(".msg.found"));

    // A hit in the long room is brought to the middle of its column.
    ASSERT_TRUE(page().type(*box, "line 100"));
    wait("document.querySelector('.hit .hit-snippet')?.textContent === 'line 100'");
    click(".hit");
    wait("!!document.querySelector('.msg.found')");
    EXPECT_EQ(content(".msg.found .msg-text"), "line 100");
    EXPECT_EQ(js("const c = document.getElementById('messages').getBoundingClientRect();"
                 "const m = document.querySelector('.msg.found').getBoundingClientRect();"
                 "return Math.abs((m.top + m.bottom) / 2 - (c.top + c.bottom) / 2) <= 1;"),
              true)
        << "the found message is off the middle";
    shoot("messages-found");

    // "this room only" searches the selected room at once, and all rooms again once unticked.
    empty("#search");
    ASSERT_TRUE(page().type(*box, "hello"));
    wait("document.querySelectorAll('.hit').length === 2");
    click("#search-this-room");
    wait("document.getElementById('search-state')?.textContent === 'No matches.'");
    click("#search-this-room");
    wait("document.querySelectorAll('.hit').length === 2");
    empty("#search");

    // Spaces only close the view; punctuation answers no hits.
    box = page().find("#search");
    ASSERT_TRUE(page().type(*box, "   "));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(page().find(".search-view"));
    empty("#search");
    ASSERT_TRUE(page().type(*box, "?!"));
    wait("document.getElementById('search-state')?.textContent === 'No matches.'");
    EXPECT_EQ(content("#search-count"), "0 results");

    // A search closed while it runs leaves no hits behind.
    empty("#search");
    ASSERT_TRUE(page().type(*box, "hello"));
    std::this_thread::sleep_for(std::chrono::milliseconds(260));
    click("#search-close");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(page().find(".search-view"));
    EXPECT_EQ(js("return document.getElementById('search').value;"), "");
    ASSERT_TRUE(page().type(*box, "zzz"));
    wait("document.getElementById('search-state')?.textContent === 'No matches.'");
    EXPECT_EQ(js("return document.querySelectorAll('.hit').length;"), 0);
    click("#search-close");
}

TEST_F(RoomLists, RowsFromPeersAndSyncDisablesTheSideBar) {
    const std::string room = peers->room_with("bob", "Builders", "ada.123");
    ASSERT_FALSE(room.empty());
    peers->post("bob", room, "Welcome, *Ada*");
    peers->send_unreadable("bob", room);
    ASSERT_TRUE(run(kWatchDisabled) == true);
    click("#sync");
    wait("!!document.getElementById('room-" + room +
             "') && "
             "!document.getElementById('sync').disabled",
         std::chrono::seconds(60));
    EXPECT_EQ(js("return window.__allDisabled;"), true);
    choose(room);
    wait("!!document.querySelector('.msg:not(.mine)')");
    EXPECT_EQ(content(".msg:not(.mine) .msg-author"), "Bob Builder");
    EXPECT_EQ(content(".msg:not(.mine) .nickname"), "bob.123");
    EXPECT_EQ(content(".msg:not(.mine) .msg-text"), "Welcome, Ada");
    EXPECT_EQ(page()
                  .execute("return getComputedStyle(document.querySelector('.msg:not(.mine)'))"
                           ".flexDirection;")
                  .value_or(json()),
              "row");
    wait("!!document.querySelector('.sysline.warn')");
    EXPECT_TRUE(content(".sysline.warn").starts_with("A message here could not be read: "))
        << content(".sysline.warn");
    // A peer's new message keeps the bottom in view.
    peers->post("bob", room, "a second line");
    click("#sync");
    wait("document.querySelectorAll('#messages .msg').length >= 2 && "
         "!document.getElementById('sync').disabled",
         std::chrono::seconds(60));
    EXPECT_LE(from_bottom(), 2.0);
    EXPECT_TRUE(has("#composer-area"));
    shoot("messages-peer");

    // Once the owner deleted the room, nobody can write there.
    ::json::Sorted gone = ::json::Sorted::object();
    gone["room"] = room;
    peers->test_op("bob", "testDelete", gone);
    wait("!document.getElementById('sync').disabled");
    click("#sync");
    wait("document.querySelector('#room-" + room + " .room-flag')?.textContent === 'deleted'",
         std::chrono::seconds(60));
    wait("!!document.getElementById('room-gone')");
    EXPECT_GT(js("return document.querySelectorAll('#messages .msg').length;"), 0);
    EXPECT_EQ(content("#room-gone"), "The owner deleted this room. You can read what you have; "
                                     "nobody can write here any more.");
    EXPECT_FALSE(has("#composer-area"));
    shoot("messages-deleted");
}

TEST_F(RoomLists, AFailedSyncShowsItsTextInTheBanner) {
    const std::string room = room_id("Plans");
    ASSERT_FALSE(room.empty());
    // The relay answers the next read of the room with something that is no page of entries.
    ::json::Sorted next = ::json::Sorted::object();
    next["op"] = "read";
    next["room"] = room;
    next["reply"] = ::json::Sorted::parse(R"({"ok": {"entries": "none", "more": false}})");
    // The change loop's own pass may take the scripted answer before the press does; either way
    // the banner shows the failure, and a later successful read may clear it at once, so every
    // text the banner shows is kept.
    run("window.bannerTexts = []; new MutationObserver(() => {"
        " const t = document.getElementById('error-text')?.textContent;"
        " if (t) window.bannerTexts.push(t); })"
        ".observe(document.body, {subtree: true, childList: true, characterData: true});"
        "return true;",
        json::array());
    peers->test_op("bob", "testNext", next);
    click("#sync");
    wait("window.bannerTexts.some((t) => t.startsWith('sync failed: '))", std::chrono::seconds(60));
    shoot("sync-failed");
    wait("!document.getElementById('sync').disabled");
    // The next sync is served as usual.
    click("#sync");
    wait("!document.getElementById('sync').disabled", std::chrono::seconds(60));
}

// A peer starts over and posts from its new key before this person accepted it: the post shows
// only as the new key's note. The key this person knew came with cat's own room; bob, who never
// met cat before, adds cat's new device to a room of his.
TEST_F(RoomLists, APostFromAPeersNewKeyShowsOnlyItsNote) {
    peers->sign_up("cat", "Cat Stevens");
    const std::string old_room = peers->room_with("cat", "Cat's room", "ada.123");
    ASSERT_FALSE(old_room.empty());
    peers->post("cat", old_room, "from the old key");
    open_room(old_room, "from the old key");

    peers->start_over("cat", "attic");
    const std::string room = peers->room_with("bob", "Old and new", "ada.123");
    ASSERT_FALSE(room.empty());
    add_peer("bob", room, "cat");
    peers->post("cat", room, "from the new key");
    open_room(room);
    click("#sync");
    wait("!!document.querySelector('#messages .hidden-post')", std::chrono::seconds(60));
    const std::string author = content("#messages .hidden-post b");
    EXPECT_FALSE(author.empty());
    EXPECT_EQ(content("#messages .hidden-post"),
              "A message from " + author + "'s new key, not accepted yet");
    EXPECT_EQ(js("return document.querySelector('#messages .hidden-post').getAttribute('role');"),
              "note");
    // Nothing else of the message: no text, time, files or buttons.
    EXPECT_FALSE(has("#messages .hidden-post button"));
    EXPECT_FALSE(has("#messages .hidden-post .msg-time"));
    EXPECT_FALSE(content("#messages").find("from the new key") != std::string::npos)
        << content("#messages");
    shoot("messages-new-key");
}

// The notice of cat's new key shows the code that cat's new computer gives as its own, above the
// messages and under cat's row; "Not now" hides it until the room is chosen again; accepting it
// shows the summary and the post held back from the new key.
TEST_F(RoomLists, AcceptingAPeersNewKeyShowsItsCodeAndThenTheHeldPost) {
    const std::string room = room_id("Old and new");
    ASSERT_FALSE(room.empty());
    auto code = peers->dev("cat").store().own_key_code();
    ASSERT_TRUE(code) << code.error().message();
    open_room(room);
    wait("!!document.querySelector('#key-notices .key-code')", std::chrono::seconds(60));
    EXPECT_EQ(content("#key-notices .key-code"), *code);
    click("#open-members");
    wait("!!document.querySelector('#member-list .key-notice.small')", std::chrono::seconds(60));
    EXPECT_EQ(content("#member-list .key-notice.small .key-code"), *code);
    click("#key-notices .key-not-now");
    wait("!document.querySelector('.key-notice')");
    // Choosing the room again forgets "Not now".
    choose(room);
    wait("!!document.querySelector('#key-notices .key-accept')", std::chrono::seconds(60));
    click("#key-notices .key-accept");
    wait("!!document.getElementById('key-summary')", std::chrono::seconds(60));
    EXPECT_FALSE(content("#key-summary").empty());
    wait("document.getElementById('messages').textContent.includes('from the new key')",
         std::chrono::seconds(60));
    EXPECT_FALSE(has("#messages .hidden-post"));
    EXPECT_FALSE(has(".key-notice"));
    shoot("messages-key-accepted");
}

// The room is repaired while this person reads it: bob adds dan, whose vouch the relay then
// forges, so that nobody can follow bob's key change; this person's sync repairs the room with
// the members it had before (eve), and the column shows the repair's line.
TEST_F(RoomLists, ARoomRepairedWhileReadShowsTheRepairLine) {
    peers->sign_up("dan", "Dan Brown");
    peers->sign_up("eve", "Eve Online");
    const std::string room = peers->room_with("bob", "Mended", "ada.123");
    ASSERT_FALSE(room.empty());
    add_peer("bob", room, "eve");
    peers->post("bob", room, "before the key change");
    open_room(room, "before the key change");

    // While this person's reads of the room see nothing new, bob adds dan and the relay forges
    // dan's vouch; then the reads are served as usual again.
    auto script_reads = [&](const std::string &of, int times) {
        ::json::Sorted next = ::json::Sorted::object();
        next["op"] = "read";
        next["room"] = of;
        next["times"] = times;
        next["reply"] = ::json::Sorted::parse(R"({"ok": {"entries": [], "more": false}})");
        peers->test_op("bob", "testNext", next);
    };
    script_reads(room, 1000);
    auto dan_added = peers->dev("bob").add_person(room, "dan.123");
    ASSERT_TRUE(dan_added) << dan_added.error().message();
    auto dan = peers->dev("dan").store().identity();
    ASSERT_TRUE(dan && *dan) << "dan has no identity";
    ::json::Sorted forged = ::json::Sorted::object();
    forged["identity"] = (*dan)->first;
    forged["vouch"] = std::string(128, '0');
    peers->test_op("bob", "testDirectory", forged);
    script_reads("no such room", 1);

    click("#sync");
    wait("!!document.querySelector('#messages .sysline[id^=\"repair-\"]')",
         std::chrono::seconds(60));
    const std::string line = content("#messages .sysline[id^=\"repair-\"]");
    EXPECT_TRUE(line.starts_with("Room repaired")) << line;
    EXPECT_EQ(js("return document.querySelector('#messages .sysline[id^=\"repair-\"]')"
                 ".className;"),
              "sysline");
    shoot("messages-repaired");
}

// The rules of the rows' forms, drawn by the column itself with given rows beside the screen.
TEST_F(RoomLists, RowFormsFollowTheirKindsAndFlags) {
    json drawn = run(R"(
        const { html, render, useState } = await import('/vendor/preact.js');
        const { MessageList } = await import('/message_list.js');
        const row = (over) => ({ kind: 'message', author: 'Cat', text: 'x', at: 1760000000000,
          mine: false, hiddenNewKey: false, hiddenSuspicious: false, files: [], mentions: [],
          delivery: 'sent', ...over });
        const rows = [
          row({ id: 'n1', text: 'secret', hiddenNewKey: true }),
          row({ id: 's1', text: 'buy now', hiddenSuspicious: true }),
          row({ id: 'waiting-7', kind: 'waiting', author: 'Helper', text: 'not shown' }),
          row({ id: 'repair-3', kind: 'repair', author: '', text: 'Room repaired' }),
          row({ id: 'name-2', kind: 'name', author: '', text: 'A name change from Cat could not be checked: bad' }),
          row({ id: 'f1', mine: true, author: 'Ada', delivery: 'failed' }),
          row({ id: 'f2', delivery: 'failed', failedReason: 'nope' }),
          row({ id: 'w1', delivery: 'waiting', authorNickname: 'Cat' }),
          row({ id: 'm1', text: 'hi [@bob](mention:0)' }),
        ];
        const Holder = () => {
          const [shown, setShown] = useState(new Set());
          return html`<${MessageList} rows=${rows} room="r" shownSuspicious=${shown}
            onShowSuspicious=${(id) => setShown(new Set(shown).add(id))} roomWritable=${false} />`;
        };
        const place = document.createElement('div');
        place.id = 'drawn';
        place.style.cssText = 'position:fixed;inset:0;display:flex;flex-direction:column;background:var(--bg)';
        document.body.append(place);
        render(html`<${Holder} />`, place);
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return true;)");
    ASSERT_EQ(drawn, true) << drawn.dump();
    EXPECT_EQ(content("#drawn #message-n1"), "A message from Cat's new key, not accepted yet");
    EXPECT_EQ(content("#drawn #message-n1 b"), "Cat");
    EXPECT_FALSE(page().find("#drawn #message-n1 button"));
    EXPECT_EQ(content("#drawn #message-s1 span"),
              "Cat: a suspicious message (this room does not allow them)");
    EXPECT_TRUE(content("#drawn #waiting-waiting-7").starts_with("Helper posts at "))
        << content("#drawn #waiting-waiting-7");
    EXPECT_EQ(content("#drawn #repair-repair-3"), "Room repaired");
    EXPECT_EQ(js("return document.querySelector('#drawn #repair-repair-3').className;"), "sysline");
    EXPECT_EQ(js("return document.querySelector('#drawn #name-name-2').className;"),
              "sysline warn");
    EXPECT_EQ(content("#drawn #message-f1 .msg-failed > div:first-child"), "Not sent");
    EXPECT_FALSE(page().find("#drawn #message-f2 .msg-failed"));
    EXPECT_FALSE(page().find("#drawn #message-w1 .msg-sending"));
    EXPECT_FALSE(page().find("#drawn #message-w1 .nickname"));
    EXPECT_EQ(content("#drawn #message-m1 .msg-text"), "hi @bob");
    EXPECT_FALSE(page().find("#drawn .msg-reply"));
    shoot("message-forms");
    click("#drawn #message-s1 button");
    wait("!!document.querySelector('#drawn #message-s1.msg')");
    EXPECT_EQ(content("#drawn #message-s1 .msg-suspicious"), "⚠ suspicious");
    EXPECT_EQ(content("#drawn #message-s1 .msg-text"), "buy now");
    ASSERT_TRUE(page().execute("document.getElementById('drawn').remove(); return true;"));
}

// A card, or a control in it, that holds the keyboard focus keeps it while the column's window
// moves: rows let go of before it, or rows coming in on either side.
TEST_F(RoomLists, TheFocusStaysOnItsCardWhileTheWindowMoves) {
    json moved = run(R"(
        const { html, render, useState } = await import('/vendor/preact.js');
        const { MessageList } = await import('/message_list.js');
        const row = (n) => ({ kind: 'message', id: 'w' + n, author: n === 150 ? 'Ada' : 'Cat',
          text: 'line ' + n, at: 1760000000000, mine: n === 150, hiddenNewKey: false,
          hiddenSuspicious: false, files: [], mentions: [],
          delivery: n === 150 ? 'failed' : 'sent' });
        const span = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => row(from + i));
        let setRows;
        const Holder = () => {
          const [rows, set] = useState(() => span(1, 160));
          setRows = set;
          return html`<${MessageList} rows=${rows} room="r" shownSuspicious=${new Set()}
            ends=${{ older: true, newer: true }} />`;
        };
        const place = document.createElement('div');
        place.id = 'drawn';
        place.style.cssText = 'position:fixed;inset:0;display:flex;flex-direction:column;background:var(--bg)';
        document.body.append(place);
        render(html`<${Holder} />`, place);
        const drawn = async (from, to) => {
          const first = '#drawn #message-w' + from, last = '#drawn #message-w' + to;
          while (!(document.querySelector('#drawn .msg') === document.querySelector(first) &&
                   [...document.querySelectorAll('#drawn .msg')].pop() === document.querySelector(last)))
            await new Promise((r) => requestAnimationFrame(r));
        };
        await drawn(1, 160);
        // [what, the window after, what takes the focus before]
        const cases = [
          ['the first 40 let go of, 40 newer come', [41, 200], '#message-w120'],
          ['40 older come, the last 40 let go of', [1, 160], '#message-w120'],
          ['the first 2 let go of', [3, 162], '#message-w100'],
          ['a button in a card, the first 40 let go of', [43, 202], '#message-w150 .msg-failed button'],
          ['back to the start', [1, 160], '#message-w150'],
        ];
        const out = [];
        for (const [what, [from, to], css] of cases) {
          const el = document.querySelector('#drawn ' + css);
          el.focus();
          const before = document.activeElement === el;
          setRows(span(from, to));
          await drawn(from, to);
          out.push([what, before, document.activeElement === el && el.isConnected,
            document.activeElement?.id || document.activeElement?.tagName]);
        }
        place.remove();
        return out;)");
    ASSERT_TRUE(moved.is_array()) << moved.dump();
    for (const json &c : moved)
        EXPECT_TRUE(c[1] == true && c[2] == true) << c.dump();
}

// A read of the window that was asked for before a read of older rows and answers after it
// does not take back the rows that read brought: the reader scrolled up to them.
TEST_F(RoomLists, AReadOfTheWindowAnsweringAfterAReadOfMoreKeepsWhatItBrought) {
    json held = run(R"(
        const { html, render } = await import('/vendor/preact.js');
        const { useMessageList } = await import('/message_list.js');
        const all = Array.from({ length: 202 }, (_, i) => ({ kind: 'message', id: 'm' + (i + 1),
          author: 'Cat', text: 'line ' + (i + 1), at: 1760000000000, mine: false,
          hiddenNewKey: false, hiddenSuspicious: false, files: [], mentions: [], delivery: 'sent' }));
        // The program's windows: the newest, before a message or from one; each answer waits
        // until the test lets it go.
        const answer = (count, before, from) => {
          const at = (id) => all.findIndex((m) => m.id === id);
          let start = all.length - count, end = all.length;
          if (before) { end = at(before); start = Math.max(0, end - count); }
          if (from) { start = at(from); end = Math.min(all.length, start + count); }
          start = Math.max(0, start);
          return { entries: all.slice(start, end), older: start > 0, newer: end < all.length };
        };
        const asked = [];
        const api = { messages: (room, count, before, from) => new Promise((resolve) =>
          asked.push({ before, from, go: () => resolve(answer(count, before, from)) })) };
        let list;
        const Probe = () => { list = useMessageList(); return null; };
        const place = document.createElement('div');
        document.body.append(place);
        render(html`<${Probe} />`, place);
        const drawn = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const until = async (ok) => { while (!ok()) await new Promise((r) => setTimeout(r, 5)); };
        const selected = () => 'r';

        const opened = list.readMessages(api, 'r', selected);
        await until(() => asked.length === 1);
        asked[0].go();
        await opened;
        await drawn();
        const first = list.messageList[0].id;
        // Scrolled up: older rows are asked for, and a change reads the window again meanwhile.
        list.view.current.atBottom = false;
        const more = list.readMore(api, 'older');
        await until(() => asked.length === 2);
        const again = list.readMessages(api, 'r', selected);
        await until(() => asked.length === 3);
        asked[1].go();
        await more;
        await drawn();
        const withOlder = list.messageList[0].id;
        asked[2].go();
        // A read asked for again answers at once.
        let done = false;
        again.then(() => { done = true; });
        await until(() => done || asked.length === 4);
        if (asked.length === 4) asked[3].go();
        await again;
        await drawn();
        place.remove();
        return { first, withOlder, after: list.messageList[0].id, last: list.messageList.at(-1).id,
          older: list.ends.older, asked: asked.map((a) => [a.before ?? null, a.from ?? null]) };)");
    ASSERT_TRUE(held.is_object()) << held.dump();
    EXPECT_EQ(held["first"], "m143") << held.dump();
    EXPECT_EQ(held["withOlder"], "m103") << held.dump();
    EXPECT_EQ(held["after"], "m103") << held.dump();
    EXPECT_EQ(held["last"], "m202") << held.dump();
    EXPECT_EQ(held["older"], true) << held.dump();
}

// A text of a megabyte: the card renders its first part and offers the rest.
TEST_F(RoomLists, AVeryLongTextShowsItsFirstPartAndShowAll) {
    json drawn = run(R"(
        const { html, render } = await import('/vendor/preact.js');
        const { MessageList, cardTextBytes } = await import('/message_list.js');
        // Paragraphs of words with a mention in each, two-byte letters, and a last word that the
        // first part does not reach.
        const para = 'Grüße [@Ada](mention:0) and some more words of a long paragraph here.\n\n';
        const text = para.repeat(Math.ceil((1 << 20) / para.length)) + 'THE-LAST-WORD';
        const rows = [{ kind: 'message', id: 'big', author: 'Cat', text, at: 1760000000000,
          mine: false, hiddenNewKey: false, hiddenSuspicious: false, files: [],
          mentions: [{ index: 0, name: 'Ada', me: true }], delivery: 'sent' }];
        const place = document.createElement('div');
        place.id = 'drawn';
        place.style.cssText = 'position:fixed;inset:0;display:flex;flex-direction:column;background:var(--bg)';
        document.body.append(place);
        const t0 = performance.now();
        render(html`<${MessageList} rows=${rows} room="r" shownSuspicious=${new Set()} />`, place);
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        window.__bigText = text;
        return { bytes: cardTextBytes, length: text.length, ms: performance.now() - t0 };)");
    ASSERT_TRUE(drawn.is_object()) << drawn.dump();
    EXPECT_EQ(drawn["bytes"], 65536);
    EXPECT_GT(drawn["length"].get<int>(), 1 << 20);
    // The first part: up to 64 KB of the text, its mentions drawn, not the last word.
    json first = js(R"(
        const t = document.querySelector('#drawn #message-big .msg-text');
        return [new TextEncoder().encode(t.textContent).length, t.querySelectorAll('.mention').length,
          t.textContent.includes('THE-LAST-WORD'), t.textContent.startsWith('Grüße @Ada'),
          [...document.querySelectorAll('#drawn #message-big button')].map((b) => b.textContent.trim())];)");
    EXPECT_LT(first[0].get<int>(), 65536) << first.dump();
    EXPECT_GT(first[0].get<int>(), 50000) << first.dump();
    EXPECT_GT(first[1].get<int>(), 500) << first.dump();
    EXPECT_EQ(first[2], false);
    EXPECT_EQ(first[3], true);
    EXPECT_EQ(first[4], json::array({"Show all"}));
    shoot("message-long-text");
    click("#drawn #message-big .msg-show-all");
    wait("document.querySelector('#drawn #message-big .msg-text').textContent"
         ".includes('THE-LAST-WORD')",
         std::chrono::seconds(60));
    EXPECT_FALSE(page().find("#drawn #message-big .msg-show-all"));
    ASSERT_TRUE(page().execute("document.getElementById('drawn').remove(); return true;"));
}

} // namespace
