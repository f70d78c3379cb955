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
    // The texts of the message cards drawn, oldest first.
    json card_texts() {
        return js("return [...document.querySelectorAll('#messages .msg .msg-text')]"
                  ".map((e) => e.textContent.trim());");
    }
};

TEST_F(LongRoom, TheSearchJumpsToAMessageNinetyThousandRowsBack) {
    const std::string room = peers->room_with("bob", "History", "ada.123");
    ASSERT_FALSE(room.empty());
    wait("!!document.getElementById('room-' + " + json(room).dump() + ")",
         std::chrono::seconds(60));
    auto bob = peers->dev("bob").identity();
    ASSERT_TRUE(bob) << bob.error().message();
    // Only a member's posts are written (none of these: the first window below would show them).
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
    click("#room-" + room);
    wait("[...document.querySelectorAll('#messages .msg-text')].pop()?.textContent.trim() === "
         "'the newest post'",
         std::chrono::seconds(60));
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

} // namespace
