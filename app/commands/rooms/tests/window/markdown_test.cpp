// Hostile texts from another person through the relay, read with the messages command and
// rendered on the page by the renderer of message cards: nothing is fetched, typed markup stays
// text, script addresses are no links, and mentions become pills. A loopback server counts the
// requests it gets.
#include "app/commands/rooms/tests/window/room_world.h"
#include "app/testing/counting_server.h"

#include <gtest/gtest.h>

namespace {

using namespace room_world;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(PeerMarkdown, HostileTextsShowAsTextAndFetchNothingMentionsArePills) {
    World &w = World::get();
    ASSERT_TRUE(w.failure().empty()) << w.failure();
    counting_server::CountingServer server;
    ASSERT_NE(server.port(), 0);
    const std::string local = "http://127.0.0.1:" + std::to_string(server.port());
    const std::string room = w.room_with("Markdown", {"b.db"});
    const std::string text = "![tracker](" + local + "/pixel.png) [site](" + local +
                             "/page)\n\n<img src=\"" + local +
                             "/raw.png\" onerror=\"window.__hit = 'img'\"> "
                             "<script>window.__hit = 'script'</script> "
                             "[x](javascript:window.__hit='link')\n\n"
                             "hi [@Alice](mention:0), [@Bob](mention:1) and [@Nobody](mention:2)";
    auto &b = w.dev("b.db");
    auto posted = b.post_with_mentions(
        room, text, {message::Mention::of_person(kAPerson), message::Mention::of_person(kBPerson)});
    ASSERT_TRUE(posted) << posted.error().message();
    w.with_a([&](net::Client &a) {
        auto synced = a.sync_room(room);
        ASSERT_TRUE(synced) << synced.error().message();
    });

    // The card's text as the message list makes it: the row's mentions as the map, by index.
    auto shown = w.app().script(R"(
        const { renderMarkdown } = await import('/markdown.js');
        const rows = await window.__QUENDAL__.invoke('messages', {room: ')" +
                                room + R"('});
        const row = rows.find((r) => r.text && r.text.startsWith('![tracker]'));
        const map = new Map(row.mentions.map((m) => [m.index, m]));
        const card = document.createElement('div');
        card.className = 'md';
        card.innerHTML = renderMarkdown(row.text, map);
        document.body.append(card);
        await new Promise((done) => setTimeout(done, 500));
        const result = {
          mentions: row.mentions,
          image: card.querySelector('.md-image')?.textContent ?? null,
          links: [...card.querySelectorAll('a')].map((a) => a.getAttribute('href')),
          loaded: card.querySelectorAll('img, script, iframe').length,
          paragraphs: [...card.querySelectorAll('p')].map((p) => p.textContent),
          pills: [...card.querySelectorAll('.mention')].map((s) => [s.dataset.me, s.textContent,
            s.querySelector('.mention-nick')?.textContent ?? null]),
          hit: window.__hit ?? null,
        };
        card.remove();
        return result;
    )");
    ASSERT_TRUE(shown) << shown.error();
    json r = json::parse(*shown);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(server.count(), 0);
    EXPECT_EQ(r["image"], "image: tracker — show");
    // The typed tag's bare address is a link like any other bare address, inside plain text.
    EXPECT_EQ(r["links"], json::array({local + "/page", local + "/raw.png"}));
    EXPECT_EQ(r["loaded"], 0);
    EXPECT_EQ(r["hit"], nullptr);
    ASSERT_EQ(r["paragraphs"].size(), 3u) << r.dump();
    EXPECT_EQ(r["paragraphs"][1], "<img src=\"" + local +
                                      "/raw.png\" onerror=\"window.__hit = 'img'\"> "
                                      "<script>window.__hit = 'script'</script> "
                                      "[x](javascript:window.__hit='link')");

    // The reader's mention is marked; the other carries its nickname; a number the list lacks
    // shows its label as plain text.
    const json &m = r["mentions"];
    ASSERT_EQ(m.size(), 2u) << r.dump();
    EXPECT_EQ(m[0]["me"], true);
    EXPECT_EQ(m[1]["me"], false);
    ASSERT_TRUE(m[1].contains("nickname")) << m.dump();
    const std::string alice = "@" + m[0]["name"].get<std::string>() +
                              (m[0].contains("nickname") && m[0]["nickname"] != ""
                                   ? " " + m[0]["nickname"].get<std::string>()
                                   : "");
    const std::string bob =
        "@" + m[1]["name"].get<std::string>() + " " + m[1]["nickname"].get<std::string>();
    EXPECT_EQ(r["pills"], json::array({json::array({"1", alice, m[0].value("nickname", json())}),
                                       json::array({"0", bob, m[1]["nickname"]})}));
    EXPECT_EQ(r["paragraphs"][2], "hi " + alice + ", " + bob + " and @Nobody");
}

} // namespace
