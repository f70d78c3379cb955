/*
 * Tests the store's local tables: settings, links from drafts to posts, answered requests, kept
 * drafts, and what is known of agents' providers and readiness. Values go in through Store
 * methods, while plain SQL on the same database checks the stored form or plants rows and damaged
 * values. Times are passed in as arguments and not taken from a clock, so ageing can be tested to
 * the millisecond.
 */
#include "core/store/store.h"
#include "core/testing/people_fixture.h"

#include <gtest/gtest.h>

namespace {

using people_fixture::Device;
using store::DraftDiscarded;
using store::DraftPosted;
using store::StoreError;

// Seven days in milliseconds: 7 * 24 * 60 * 60 * 1000.
constexpr std::int64_t week = 604'800'000;

TEST(LocalSettings, ValuesAndLinkedRooms) {
    Device d;
    auto &s = d.store;
    EXPECT_EQ(s.local_setting("a.b").value(), std::nullopt);
    ASSERT_TRUE(s.set_local_setting("a.b", json::parse_sorted(R"({"z":1,"a":[true]})").value()));
    // The second write replaces the first. The stored text has its members sorted, so z before a
    // in the input becomes a before z in the column.
    ASSERT_TRUE(s.set_local_setting("a.b", json::parse_sorted(R"({"z":2,"a":[]})").value()));
    EXPECT_EQ(*d.conn().query_text("SELECT value FROM local_settings"), R"({"a":[],"z":2})");
    ASSERT_TRUE(s.remove_local_setting("a.b"));
    // Removing a setting that is already gone succeeds, so callers need not check for it first.
    ASSERT_TRUE(s.remove_local_setting("a.b"));
    EXPECT_EQ(s.local_setting("a.b").value(), std::nullopt);

    EXPECT_TRUE(s.linked_history_rooms().value().empty());
    // The list keeps the order it was given, r2 before r1; it is not sorted.
    ASSERT_TRUE(s.note_linked_history_rooms({"r2", "r1"}));
    EXPECT_EQ(s.linked_history_rooms().value(), (std::vector<std::string>{"r2", "r1"}));
    // The room list is kept as an ordinary setting under this name. An object is valid JSON but no
    // list, so the setting can be read and the room list cannot. Clearing works even on the
    // damaged value.
    ASSERT_TRUE(s.set_local_setting("files.linked.rooms", json::parse_sorted("{}").value()));
    auto damaged = s.linked_history_rooms();
    ASSERT_FALSE(damaged);
    EXPECT_TRUE(damaged.error().text().starts_with("the linked history's rooms are damaged: "));
    ASSERT_TRUE(s.clear_linked_history_rooms());
    EXPECT_TRUE(s.linked_history_rooms().value().empty());

    ASSERT_TRUE(d.conn().run("INSERT INTO local_settings (name, value) VALUES ('x', 'nope')"));
    EXPECT_TRUE(
        s.local_setting("x").error().text().starts_with("the local setting x is damaged: "));
}

TEST(DraftLinks, OwnAndForeignPrecedence) {
    Device d;
    auto &s = d.store;
    // Own first, foreign second: the own link stays as it was.
    ASSERT_TRUE(s.record_draft_post("d1", "p1", true, 100));
    // The call succeeds although it changes nothing: a foreign write never replaces an own link,
    // and the time stays 100 instead of 200.
    ASSERT_TRUE(s.record_draft_discarded("d1", false, 200));
    EXPECT_EQ(s.draft_link("d1").value(), store::DraftLink(DraftPosted{"p1"}));
    EXPECT_EQ(s.own_draft_post("d1").value(), "p1");
    EXPECT_EQ(d.conn().query_int("SELECT at FROM draft_links WHERE draft = 'd1'").value(), 100);

    // Foreign first, own second: the own write wins.
    ASSERT_TRUE(s.record_draft_post("d2", "p2", false, 100));
    // The link exists but is foreign, so it does not count as an own post.
    EXPECT_EQ(s.own_draft_post("d2").value(), std::nullopt);
    ASSERT_TRUE(s.record_draft_discarded("d2", true, 150));
    EXPECT_EQ(s.draft_link("d2").value(), store::DraftLink(DraftDiscarded{}));
    // The link is own by now but says discarded, so there is still no post to return.
    EXPECT_EQ(s.own_draft_post("d2").value(), std::nullopt);
    EXPECT_EQ(d.conn().query_int("SELECT own FROM draft_links WHERE draft = 'd2'").value(), 1);
    // A later foreign write after a foreign one replaces it.
    ASSERT_TRUE(s.record_draft_post("d3", "p3", false, 100));
    ASSERT_TRUE(s.record_draft_post("d3", "p4", false, 110));
    EXPECT_EQ(s.draft_link("d3").value(), store::DraftLink(DraftPosted{"p4"}));
    EXPECT_EQ(s.draft_link("nope").value(), std::nullopt);
}

// A row goes once it is more than a week old at the time of a later write; at exactly one week it
// stays. The "old" and "edge" rows are 1 ms apart to hit both sides of that limit.
TEST(DraftLinks, RowsAgeOutAfterSevenDays) {
    Device d;
    auto &s = d.store;
    const std::int64_t t0 = 1'000'000'000'000;
    ASSERT_TRUE(s.record_draft_post("old", "p", true, t0));
    ASSERT_TRUE(s.record_draft_post("edge", "p", true, t0 + 1));
    ASSERT_TRUE(s.remember_request_run("r-old", t0));
    ASSERT_TRUE(s.remember_request_run("r-edge", t0 + 1));
    // One week after "edge": "old" is 1 ms past the limit and goes, "edge" stays.
    ASSERT_TRUE(s.record_draft_discarded("new", false, t0 + 1 + week));
    EXPECT_EQ(s.draft_link("old").value(), std::nullopt);
    EXPECT_TRUE(s.draft_link("edge").value());
    // Writing a draft link clears old links only. The request of the same age is still there until
    // the next request is remembered.
    EXPECT_TRUE(s.request_already_run("r-old").value());

    ASSERT_TRUE(s.remember_request_run("r-edge", t0 + 1 + week)); // keeps its first time
    EXPECT_EQ(
        d.conn().query_int("SELECT at FROM answered_requests WHERE request = 'r-edge'").value(),
        t0 + 1);
    EXPECT_FALSE(s.request_already_run("r-old").value());
    EXPECT_TRUE(s.request_already_run("r-edge").value());
    // Now r-edge is a week and 1 ms old and goes. Had the repeated call above refreshed its time,
    // it would still be found. This write clears old draft links too, so "edge" disappears without
    // another draft being written.
    ASSERT_TRUE(s.remember_request_run("r-new", t0 + 2 + week));
    EXPECT_FALSE(s.request_already_run("r-edge").value());
    EXPECT_EQ(s.draft_link("edge").value(), std::nullopt);
    EXPECT_TRUE(s.draft_link("new").value());
}

// Drafts come back by time, then by id: c at 1 leads, and a and b share 5, so a goes before b
// although b was written first. Keeping b again replaces its post, text and flag instead of adding
// a row.
TEST(KeptDrafts, OrderAndReplace) {
    Device d;
    auto &s = d.store;
    ASSERT_TRUE(s.keep_draft("b", "p1", "one", false, 5));
    ASSERT_TRUE(s.keep_draft("a", "p2", "two", true, 5));
    ASSERT_TRUE(s.keep_draft("c", "p3", "three", false, 1));
    ASSERT_TRUE(s.keep_draft("b", "p9", "one again", true, 5));
    EXPECT_EQ(s.kept_drafts().value(),
              (std::vector<store::KeptDraft>{{"c", "p3", "three", false},
                                             {"a", "p2", "two", true},
                                             {"b", "p9", "one again", true}}));
    ASSERT_TRUE(s.forget_kept_draft("a"));
    ASSERT_TRUE(s.forget_kept_draft("a"));
    EXPECT_EQ(s.kept_drafts().value().size(), 2u);
}

TEST(StatedProviders, KnownRoomsAndCurrentMembers) {
    Device d;
    auto &s = d.store;
    message_rows::add_room(d.conn(), "r1");
    const std::string a1 = "p/agent.0123456789ab.pc", a2 = "p/agent.bbbbbbbbbbbb.pc";
    // A null model is stored as NULL. The row for "gone" names a room that was never added, and a1
    // has a row in r1 but is left out of the member list below.
    for (auto [room, id, model, outside] :
         {std::tuple{"r1", a2, "m", 1}, {"r1", a1, nullptr, 0}, {"gone", a1, nullptr, 0}})
        ASSERT_TRUE(d.conn().run("INSERT INTO agent_providers (room, identity, provider, model, "
                                 "outside, at) VALUES (?1, ?2, 'ollama-local', ?3, ?4, 1)",
                                 room, id, model ? std::optional<std::string>(model) : std::nullopt,
                                 outside));
    EXPECT_EQ(s.agent_provider("r1", a2).value(),
              (store::StatedProvider{a2, "ollama-local", "m", true}));
    // The provider row exists, but its room is unknown to the store, so it is not reported.
    EXPECT_EQ(s.agent_provider("gone", a1).value(), std::nullopt);
    EXPECT_EQ(s.agent_provider("r1", "p/agent.cccccccccccc.pc").value(), std::nullopt);

    // Stands in for the group's member list. Only a2 is both a member and has a provider row:
    // "p/pc" has no row, and a1 is no member. The check on the room also proves that the unknown
    // room is answered without asking for members.
    auto members = [&](std::string_view room) -> store::Result<std::vector<std::string>> {
        EXPECT_EQ(room, "r1");
        return std::vector<std::string>{"p/pc", a2};
    };
    EXPECT_EQ(s.room_agent_providers("r1", members).value(),
              (std::vector<store::StatedProvider>{{a2, "ollama-local", "m", true}}));
    EXPECT_TRUE(s.room_agent_providers("gone", members).value().empty());
    auto failing = [](std::string_view) -> store::Result<std::vector<std::string>> {
        return std::unexpected(StoreError::db("group"));
    };
    // An error from the member lookup is passed on unchanged instead of becoming an empty list.
    EXPECT_EQ(s.room_agent_providers("r1", failing).error(), StoreError::db("group"));
}

TEST(ReadyAgents, ListAndTime) {
    Device d;
    auto &s = d.store;
    EXPECT_EQ(s.agents_ready("r").value(), std::nullopt);
    ASSERT_TRUE(s.set_agents_ready("r", {"x/agent.0123456789ab.pc"}, 5));
    // Replaces both the list and the time of the first call, and the order b, a is kept.
    ASSERT_TRUE(s.set_agents_ready("r", {"b", "a"}, 6));
    auto ready = s.agents_ready("r").value();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->first, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(ready->second, 6);
    // Still a JSON list, but its entry is a number and not a text. Reading it must fail as a whole
    // instead of skipping the entry.
    ASSERT_TRUE(d.conn().run("UPDATE agents_ready SET agents = '[1]'"));
    EXPECT_TRUE(s.agents_ready("r").error().text().starts_with(
        "the stored ready agents could not be read: "));
}

} // namespace
