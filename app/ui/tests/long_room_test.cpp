// A room with a long history on the real program: a peer's room of 90,000 and more posts,
// written into the program's store at once by the test builds' history command (as received
// posts are written), then read through the page as any room. The search jump to a message
// 90,000 rows back brings the window around it and shows its card, highlighted, in view.
#include "app/ui/tests/page_account.h"
#include "app/ui/tests/page_peers.h"
#include "app/ui/tests/page_suite.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;
using page_peers::Peers;

// Bob's filled posts; with his newest one, post 53 is 90,000 rows back.
constexpr int long_room_filled = 90'053;

class LongRoom : public page_peers::PeerSuite<LongRoom> {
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

} // namespace
