// What peers send, shown as it is: a peer whose display name, room name, file name, mention and
// link text carry bidi controls posts through the stand-in relay, and the page's text is read
// back from the DOM in the order it is drawn (each character by its place on the screen).
#include "app/ui/tests/page_peers.h"
#include "app/ui/tests/page_suite.h"
#include "core/records/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using page_peers::Peer;
using namespace std::chrono_literals;

// The characters of the element matching arguments[0] (the arguments[1]-th of them), in the
// order they are drawn on its first line from left to right; characters that take no room
// (folded white space) left out.
const char *kDrawnOrder = R"(
  const el = document.querySelectorAll(arguments[0])[arguments[1]];
  if (!el) return null;
  const chars = [];
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  let top = null;
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const t = n.data;
    for (let i = 0; i < t.length; ) {
      const len = t.codePointAt(i) > 0xffff ? 2 : 1;
      const r = document.createRange();
      r.setStart(n, i);
      r.setEnd(n, i + len);
      const box = r.getClientRects()[0];
      if (box && box.width > 0) {
        const middle = (box.top + box.bottom) / 2;
        if (top === null) top = box;
        if (middle > top.top && middle < top.bottom)
          chars.push({ x: box.left + box.width / 2, c: t.slice(i, i + len) });
      }
      i += len;
    }
  }
  chars.sort((a, b) => a.x - b.x);
  return chars.map((c) => c.c).join('').replace(/\s+/g, ' ').trim();
)";

class PeerText : public page_peers::PeerSuite<PeerText> {
protected:
    void SetUp() override {
        PageSuite<PeerText>::SetUp();
        sign_up_ada();
    }
    std::string drawn(const std::string &css, int nth = 0) {
        json r = js(kDrawnOrder, json::array({css, nth}));
        return r.is_string() ? r.get<std::string>() : "(no " + css + ")";
    }
    static inline std::unique_ptr<Peer> mal;
    static void TearDownTestSuite() {
        mal.reset();
        PeerSuite<PeerText>::TearDownTestSuite();
    }
};

TEST_F(PeerText, PeerNamesAreIsolatedAndTheirControlsShowAsMarks) {
    mal = std::make_unique<Peer>();
    ASSERT_EQ(mal->sign_up(relay->base(), "mal", "Mal\u202Enimda"), "");
    auto room = mal->client->create_room("\u202Etxt.exe");
    ASSERT_TRUE(room) << room.error().message();
    auto added = mal->client->add_person(*room, "ada.123");
    ASSERT_TRUE(added) << added.error().message();

    const std::string file_name = "photo\u202Egnp.exe";
    auto up = mal->client->upload_bytes(*room, file_name, "application/octet-stream",
                                        std::vector<std::uint8_t>{'M', 'Z', 0, 0, 1});
    ASSERT_TRUE(up) << up.error().message();
    const std::string with_file = message::new_id();
    auto posted = mal->client->post_full(with_file, *room, std::string("the file"), std::nullopt,
                                         {*up}, {}, std::nullopt);
    ASSERT_TRUE(posted) << posted.error().message();
    auto mention = mal->client->post_with_mentions(
        *room, "hi [@Mal](mention:0) there", {message::Mention::of_person(mal->session->person)});
    ASSERT_TRUE(mention) << mention.error().message();
    auto link = mal->client->post_with_mentions(
        *room, "see [x\u202Eabc](https://example.com/) after\n\nplain \u202Eabc", {});
    ASSERT_TRUE(link) << link.error().message();

    const std::string row = "#room-" + *room;
    wait("!!document.querySelector(" + json(row).dump() + ")", 60s);
    click(row);
    const std::string card = "#message-" + *link;
    wait("!!document.querySelector(" + json(card + " .msg-text").dump() + ")", 60s);
    const std::string mention_card = "#message-" + *mention;
    wait("!!document.querySelector(" + json(mention_card + " .mention").dump() + ")", 60s);
    settle(200);

    // Names: their controls as marks, nothing around them reordered.
    EXPECT_EQ(drawn(row + " .room-name"), "# \u2039RLO\u203Atxt.exe");
    EXPECT_EQ(drawn("#room-title"), "# \u2039RLO\u203Atxt.exe");
    EXPECT_EQ(drawn(card + " .msg-author"), "Mal\u2039RLO\u203Animda");
    EXPECT_EQ(drawn(card + " .msg-head .nickname"), "mal.123");
    EXPECT_EQ(drawn("#message-" + with_file + " .file-name"), "photo\u2039RLO\u203Agnp.exe");
    EXPECT_EQ(drawn(mention_card + " .msg-text"), "hi @Mal\u2039RLO\u203Animda mal.123 there");

    // Message text keeps its controls, inside the link or the paragraph they are in.
    EXPECT_EQ(drawn(card + " .msg-text p"), "see xcba after");
    EXPECT_EQ(drawn(card + " .msg-text p:nth-child(2)"), "plain cba");
    EXPECT_EQ(content(card + " .msg-text p:nth-child(2)"), "plain \u202Eabc");

    // The Members panel's row of the peer.
    click("#open-members");
    wait("[...document.querySelectorAll('.member-name')].length >= 2");
    std::vector<std::string> member_names;
    const int rows = js("return document.querySelectorAll('.member-name').length;");
    for (int k = 0; k < rows; ++k)
        member_names.push_back(drawn(".member-name", k));
    EXPECT_NE(std::find(member_names.begin(), member_names.end(), "Mal\u2039RLO\u203Animda"),
              member_names.end())
        << json(member_names).dump();
    shoot("peer-text-controls");
}

} // namespace
