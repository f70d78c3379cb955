// A room with a long history on the real program: a peer's room of 90,000 and more posts,
// written into the program's store at once by the test builds' history command (as received
// posts are written), then read through the page as any room. The search jump to a message
// 90,000 rows back brings the window around it and shows its card, highlighted, in view. Ada's
// agent "helper" is run by the pinned Claude Code at the stand-in model endpoint of this test
// process, so that a reply row's ask far back reaches a real agent.
#include "agent-run/testing/claude_host.h"
#include "agent-run/testing/model_endpoint.h"
#include "app/ui/tests/page_account.h"
#include "app/ui/tests/page_claude.h"
#include "app/ui/tests/page_peers.h"
#include "app/ui/tests/page_suite.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using page_peers::Peers;

// Bob's filled posts; with his newest one, post 53 is 90,000 rows back.
constexpr int long_room_filled = 90'053;

class LongRoom : public page_claude::HostSuite<LongRoom> {
protected:
    void SetUp() override {
        PageSuite<LongRoom>::SetUp();
        sign_up_ada();
        if (!peers) {
            peers = new Peers(relay->base());
            peers->sign_up("bob", "Bob Builder");
        }
    }
    // Bob's room "History" of his filled posts and one newer through the relay, made and filled
    // at its first use; chosen, and waited for until its newest card is drawn.
    void open_history() {
        if (!history.empty()) {
            // Chosen from another room, it opens at its newest post again.
            if (elsewhere.empty())
                elsewhere = make_room("Elsewhere");
            click("#room-" + elsewhere);
            wait("document.getElementById('room-' + " + json(elsewhere).dump() +
                 ").classList.contains('on')");
            click("#room-" + history);
            wait_newest(newest);
            return;
        }
        const std::string room = peers->room_with("bob", "History", "ada.123");
        ASSERT_FALSE(room.empty());
        wait("!!document.getElementById('room-' + " + json(room).dump() + ")",
             std::chrono::seconds(60));
        auto bob = peers->dev("bob").identity();
        ASSERT_TRUE(bob) << bob.error().message();
        // Only a member's posts are written (none of these: the first window below would show
        // them).
        json refused = invoke("fill_room_history", {{"room", room},
                                                    {"author", std::string(32, 'e') + "/desk"},
                                                    {"count", 3},
                                                    {"text", "never {n}"}});
        ASSERT_TRUE(refused.is_object() && refused.contains("error")) << refused.dump();
        EXPECT_NE(refused["error"].get<std::string>().find("is not a member of room " + room),
                  std::string::npos)
            << refused.dump();
        // Bob's older posts, numbered from 0, every tenth mentioning him.
        json started = run(R"(
            window.__filled = null;
            window.__QUENDAL__.invoke('fill_room_history', args[0]).then(
              (n) => { window.__filled = n; }, (e) => { window.__filled = String(e); });
            return true;)",
                           json::array({{{"room", room},
                                         {"author", *bob},
                                         {"count", long_room_filled},
                                         {"text", "history {n} of the long room"},
                                         {"mentionEvery", 10},
                                         {"mention", bob->substr(0, 32)},
                                         {"mentionText", "history {n} for [@Bob](mention:0)"}}}));
        ASSERT_EQ(started, true) << started.dump();
        wait("window.__filled !== null", std::chrono::seconds(600));
        ASSERT_EQ(js("return window.__filled;"), long_room_filled);
        // And one post through the relay, the newest.
        peers->post("bob", room, "the newest post");
        history = room;
        newest = "the newest post";
        click("#room-" + room);
        wait_newest(newest);
    }
    void wait_newest(const std::string &text) {
        wait(
            "[...document.querySelectorAll('#messages .msg-text')].pop()?.textContent.trim() === " +
                json(text).dump(),
            std::chrono::seconds(60));
    }
    // The column's distance from its bottom once the layout after the last change has run.
    double from_bottom() {
        return run("await new Promise((r) => requestAnimationFrame(() => "
                   "requestAnimationFrame(r)));"
                   "const c = document.getElementById('messages');"
                   "return c.scrollHeight - c.scrollTop - c.clientHeight;")
            .get<double>();
    }
    // Ada's agent "helper" at the stand-in endpoint, made at its first use and added to the room.
    void add_helper() {
        if (!helper.empty())
            return;
        ASSERT_NE(page_claude::on_path(), nullptr) << agent_testing::find_claude().error();
        ASSERT_NE(model->port(), 0) << model->failure();
        json provider =
            invoke("add_provider", json{{"kind", "ollama"}, {"baseUrl", model->base_url()}});
        ASSERT_TRUE(provider.contains("id")) << provider;
        const std::string made = make_tested_agent("helper", provider["id"], "stand-in:latest", [] {
            model->script({agent_testing::Reply::text("Ready.")});
        });
        ASSERT_FALSE(made.empty());
        json added = invoke("add_agent_to_room", json{{"room", history}, {"id", made}});
        ASSERT_FALSE(added.is_object() && added.contains("error")) << added;
        // The room's agents are read again with the "changed" that follows.
        press("#open-members");
        wait("document.querySelectorAll('.room-agent[data-owner=mine]').length === 1",
             std::chrono::seconds(60));
        press("#close-panel");
        helper = made;
    }
    // The element ids of the cards drawn, oldest first.
    std::vector<std::string> card_ids() {
        return js("return [...document.querySelectorAll('#messages .msg')].map((m) => m.id);")
            .get<std::vector<std::string>>();
    }
    bool drawn(const std::string &card) { return js("return !!" + q("#" + card) + ";") == true; }
    // Scrolls the column to its top (or bottom) and waits until the window moved: its first
    // (or last) card is another one, or the page expression `reached` holds. A read the last
    // step asked for may still move the window after that step's wait, up to the end `reached`
    // names, where this step's scroll asks for nothing more.
    void scroll_window(bool back, const std::string &reached = "false") {
        const std::string end = back ? "document.querySelector('#messages .msg')"
                                     : "[...document.querySelectorAll('#messages .msg')].pop()";
        const std::string before = js("return " + end + ".id;").get<std::string>();
        js(std::string("const c = document.getElementById('messages'); c.scrollTop = ") +
           (back ? "0" : "c.scrollHeight") + "; return 1;");
        wait(end + "?.id !== " + json(before).dump() + " || (" + reached + ")",
             std::chrono::seconds(60));
    }
    static inline std::string helper;
    static inline std::string history, elsewhere;
    static inline std::string newest; // the text of the room's newest post
    // The texts of the message cards drawn, oldest first.
    json card_texts() {
        return js("return [...document.querySelectorAll('#messages .msg .msg-text')]"
                  ".map((e) => e.textContent.trim());");
    }
};

TEST_F(LongRoom, TheSearchJumpsToAMessageNinetyThousandRowsBack) {
    open_history();
    ASSERT_FALSE(HasFatalFailure());
    const int window = run("const m = await import('/message_list.js'); return m.windowCount;");
    EXPECT_EQ(js("return document.querySelectorAll('#messages .msg').length;"), window);
    EXPECT_TRUE(content("#messages .msg .msg-text")
                    .starts_with("history " + std::to_string(long_room_filled + 1 - window) + " "))
        << content("#messages .msg .msg-text");

    const int target = long_room_filled - 90'000;
    const std::string word = std::to_string(target);
    type("#search", word);
    wait("[...document.querySelectorAll('.hit .hit-snippet')].some((s) => s.textContent === " +
             json("history " + word + " of the long room").dump() + ")",
         std::chrono::seconds(60));
    EXPECT_EQ(content("#search-count"), "1 result");
    click(".hit");
    wait("document.querySelector('#messages .msg.found .msg-text')?.textContent.trim() === " +
             json("history " + word + " of the long room").dump(),
         std::chrono::seconds(60));
    EXPECT_EQ(js("const c = document.getElementById('messages').getBoundingClientRect();"
                 "const m = document.querySelector('#messages .msg.found').getBoundingClientRect();"
                 "return m.top >= c.top && m.bottom <= c.bottom;"),
              true)
        << "the found message is out of view";
    // The column holds a window around the hit: its neighbours on both sides, not the newest.
    json texts = card_texts();
    ASSERT_TRUE(texts.is_array());
    EXPECT_LE(texts.size(), 160u);
    const auto shown = [&](const std::string &t) {
        for (const auto &e : texts)
            if (e == t)
                return true;
        return false;
    };
    EXPECT_TRUE(shown("history " + std::to_string(target - 1) + " of the long room"))
        << texts.dump();
    EXPECT_TRUE(shown("history " + std::to_string(target + 1) + " of the long room"))
        << texts.dump();
    EXPECT_FALSE(shown("the newest post")) << texts.dump();
    shoot("messages-long-found");
}

TEST_F(LongRoom, TheFilledRoomFollowsItsBottomShowsPicturesAndPostsAgain) {
    open_history();
    ASSERT_FALSE(HasFatalFailure());
    const int most = run("const m = await import('/message_list.js'); return m.mostLoaded;");
    EXPECT_LE(from_bottom(), 2.0);
    const auto cards = [&] {
        return js("return document.querySelectorAll('#messages .msg').length;");
    };

    // At the bottom, a new post comes in below and the bottom stays in view.
    peers->post("bob", history, "a newer post");
    newest = "a newer post";
    wait_newest(newest);
    EXPECT_LE(from_bottom(), 2.0);

    // A picture: its card draws it from the relay, and the bottom stays in view as it loads.
    const std::string picture = peers->post_picture("bob", history, "a picture", "sky.png",
                                                    page_peers::png(320, 240, {60, 120, 220}));
    ASSERT_FALSE(picture.empty());
    newest = "a picture";
    wait_newest(newest);
    const std::string img = "#message-" + picture + " img";
    wait("(() => { const i = document.querySelector(" + json(img).dump() +
             "); return !!i && i.complete && i.naturalWidth === 320; })()",
         std::chrono::seconds(60));
    EXPECT_LE(from_bottom(), 2.0);
    EXPECT_EQ(js("const c = document.getElementById('messages').getBoundingClientRect();"
                 "const i = document.querySelector(arguments[0]).getBoundingClientRect();"
                 "return i.height > 0 && i.top >= c.top && i.bottom <= c.bottom + 1;",
                 json::array({img})),
              true)
        << "the picture is out of view";
    shoot("messages-long-picture");

    // The relay refuses Ada's next post: its card offers "Post again", which puts the text back
    // in the composer and drops the card; sent again, it comes in at the bottom.
    ::json::Sorted next = ::json::Sorted::object();
    next["op"] = "send";
    next["reply"] = ::json::Sorted::object();
    next["reply"]["refused"] = "posting is closed for tests";
    peers->test_op("bob", "testNext", next);
    type("#composer", std::string("refused in the long room") + page_harness::kEnter);
    wait("document.getElementById('composer').value === ''", std::chrono::seconds(60));
    // Choosing the room reads it again, whether or not the refused post said "changed".
    click("#room-" + history);
    wait("!!document.querySelector('#messages .msg-failed')", std::chrono::seconds(60));
    EXPECT_EQ(content(".msg-failed > div:first-child"), "Not sent: posting is closed for tests");
    EXPECT_LE(from_bottom(), 2.0);
    press(".msg-failed .msg-failed-actions button");
    wait("!document.querySelector('#messages .msg-failed') && "
         "document.getElementById('composer').value === 'refused in the long room'");
    type("#composer", page_harness::kEnter);
    newest = "refused in the long room";
    wait_newest(newest);
    wait("!document.querySelector('#messages .msg-failed, #messages .msg-sending')",
         std::chrono::seconds(60));
    EXPECT_LE(from_bottom(), 2.0);
    EXPECT_LE(cards(), most);
    shoot("messages-long-posted-again");
}

TEST_F(LongRoom, SelectModeAndTheReplyRowHoldWhileTheWindowMoves) {
    open_history();
    ASSERT_FALSE(HasFatalFailure());
    add_helper();
    ASSERT_FALSE(HasFatalFailure());
    if (text("#select-toggle") != "Select: on")
        press("#select-toggle");
    wait_text("#select-toggle", "Select: on");
    const auto check = [](const std::string &card) { return "#" + card + " .msg-check"; };
    const auto checked = [&](const std::string &card) {
        return js("return " + q(check(card)) + "?.checked ?? null;");
    };

    // Three of the newest cards checked.
    auto cards = card_ids();
    ASSERT_GE(cards.size(), 3u);
    const std::vector<std::string> newest_three(cards.end() - 3, cards.end());
    SCOPED_TRACE("the newest cards at the start: " +
                 js("return [...document.querySelectorAll('#messages .msg')].slice(-5).map("
                    "(m) => m.id + ' ' + (m.querySelector('.msg-text')?.textContent ?? ''));")
                     .dump());
    for (const auto &card : newest_three)
        press(check(card));
    wait_text("#select-count", "3 selected");

    // Far back: the window moves until none of them is drawn, and further on.
    const std::set<std::string> first_window(cards.begin(), cards.end());
    int steps = 0;
    while (steps < 12 && (steps < 6 || drawn(newest_three.front()))) {
        scroll_window(true);
        ASSERT_FALSE(HasFatalFailure());
        ++steps;
    }
    cards = card_ids();
    for (const auto &card : newest_three)
        EXPECT_FALSE(drawn(card)) << card << " is still drawn after " << steps << " reads";
    for (const auto &card : cards)
        EXPECT_EQ(first_window.count(card), 0u) << card << " was in the first window";
    EXPECT_EQ(text("#select-count"), "3 selected");
    // One more checked there; none of the cards drawn shows a box it should not.
    const std::string far = cards[cards.size() / 2];
    const std::string far_text = text("#" + far + " .msg-text");
    EXPECT_TRUE(far_text.starts_with("history ")) << far_text;
    press(check(far));
    wait_text("#select-count", "4 selected");
    EXPECT_EQ(js("return [...document.querySelectorAll('#messages .msg-check')].filter((b) => "
                 "b.checked).length;"),
              1);
    shoot("messages-long-select-far");

    // The reply row of a card far back asks the room's one agent about that message alone.
    model->script({agent_testing::Reply::text("Reviewed far back.")});
    const std::size_t asked_before = model->message_requests().size();
    press("#" + far + " .msg-reply .btn");
    wait("[...document.querySelectorAll('.request-line .request-text')].some((l) => "
         "l.textContent === \"helper's draft is ready\")",
         std::chrono::seconds(180));
    const auto asked = model->message_requests();
    ASSERT_GT(asked.size(), asked_before);
    const std::string prompt = asked.back().message_text();
    // The room's newer messages come as context; the one asked about is the only one marked.
    const std::string marked = "selected=\"true\">";
    const auto at = prompt.find(marked);
    ASSERT_NE(at, std::string::npos) << prompt;
    EXPECT_EQ(prompt.find(marked, at + 1), std::string::npos) << prompt;
    EXPECT_EQ(prompt.substr(at + marked.size(), far_text.size() + 1), "\n" + far_text) << prompt;
    const std::string draft = "#drafts .draft";
    wait("!!" + q(draft), std::chrono::seconds(60));
    EXPECT_EQ(text(draft + " .draft-text"), "Reviewed far back.");
    EXPECT_EQ(text("#select-count"), "4 selected");

    // Forth again: where the first three are drawn again, they are checked; the far one is not
    // drawn and still counted.
    steps = 0;
    while (steps < 20 && !drawn(newest_three.back())) {
        scroll_window(false, "!!" + q("#" + newest_three.back()));
        ASSERT_FALSE(HasFatalFailure());
        ++steps;
    }
    wait_newest(newest);
    for (const auto &card : newest_three)
        EXPECT_EQ(checked(card), true) << card;
    EXPECT_FALSE(drawn(far));
    EXPECT_EQ(js("return [...document.querySelectorAll('#messages .msg-check')].filter((b) => "
                 "b.checked).length;"),
              3);
    EXPECT_EQ(text("#select-count"), "4 selected");
    shoot("messages-long-select-back");

    // The draft goes; select mode ends with its selection.
    press(draft + " .draft-discard");
    wait("!" + q(draft), std::chrono::seconds(60));
    press("#select-toggle");
    wait_text("#select-toggle", "Select");
    EXPECT_FALSE(has(".msg-check"));
}

// Outside select mode, the reply row of the card under the pointer stands on the card's foot
// on one line, over none of the card's text, and the card keeps its height.
TEST_F(LongRoom, TheHoveredCardsReplyRowCoversNoTextAndKeepsOneLine) {
    open_history();
    ASSERT_FALSE(HasFatalFailure());
    peers->post("bob", history, "ok");
    peers->post("bob", history,
                "a wide post that runs across the whole card, long enough to wrap onto a second "
                "line in the column and to show where the reply row of a wide card stands when "
                "the pointer comes over it");
    type("#composer", std::string("mine") + page_harness::kEnter);
    newest = "mine";
    wait_newest(newest);
    wait("!document.querySelector('#messages .msg-sending')", std::chrono::seconds(60));
    const json ids = js(R"(
        const cards = [...document.querySelectorAll('#messages .msg')];
        const mine = cards.filter((c) => c.classList.contains('mine')).pop();
        const others = cards.filter((c) => !c.classList.contains('mine'));
        const wide = others.pop();
        return [others.pop().id, wide.id, mine.id];)");
    ASSERT_TRUE(ids.is_array() && ids.size() == 3u) << ids;
    const char *names[] = {"messages-hover-narrow", "messages-hover-wide", "messages-hover-mine"};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string card = "#" + ids[i].get<std::string>();
        SCOPED_TRACE(card);
        js(q(card) + ".scrollIntoView({ block: 'center' }); return 1;");
        const double height =
            js("return " + q(card) + ".getBoundingClientRect().height;").get<double>();
        EXPECT_EQ(js("return getComputedStyle(" + q(card + " .msg-reply") + ").display;"), "none");
        auto e = page().find(card + " .msg-text");
        ASSERT_TRUE(e) << e.error();
        ASSERT_TRUE(page().hover(*e));
        wait("getComputedStyle(" + q(card + " .msg-reply") + ").display === 'flex'");
        const json seen = js(R"(
            const card = document.querySelector(arguments[0]);
            const row = card.querySelector('.msg-reply').getBoundingClientRect();
            const column = document.getElementById('messages').getBoundingClientRect();
            const over = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom &&
              b.top < a.bottom;
            const text = [...card.querySelectorAll('.msg-head, .msg-text, .avatar')]
              .some((t) => over(t.getBoundingClientRect(), row));
            const tops = [...card.querySelectorAll('.msg-reply .btn')]
              .map((b) => b.getBoundingClientRect().top);
            return { height: card.getBoundingClientRect().height, text,
                     oneLine: tops.length === 2 && tops[0] === tops[1],
                     inColumn: row.left >= column.left && row.right <= column.right };)",
                             json::array({card}));
        EXPECT_EQ(seen["height"].get<double>(), height) << seen;
        EXPECT_EQ(seen["text"], false) << seen;
        EXPECT_EQ(seen["oneLine"], true) << seen;
        EXPECT_EQ(seen["inColumn"], true) << seen;
        shoot(names[i]);
    }
}

} // namespace
