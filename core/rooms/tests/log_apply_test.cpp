/*
 * Drives apply, the step that takes a page of room log entries into a device's store, with
 * hand-built entries for two devices. Alice's own key change must be applied first, because it
 * adds bob and its Welcome lets him join and seal posts in the same group. The read position from
 * next_seq then decides each entry's fate: places below it are passed over, the next one is
 * handled, and a jump beyond it is an error.
 */
#include "core/rooms/gaps.h"
#include "core/rooms/join.h"
#include "core/rooms/key_changes.h"
#include "core/rooms/log_apply.h"
#include "core/rooms/room_check.h"

#include "core/store/store.h"
#include "core/testing/pass_checks.h"
#include "core/testing/rooms_fixture.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

namespace {

using rooms_fixture::Bytes;
using rooms_fixture::device;
using test_support::TempDir;

using test_support::all_vouched;
using test_support::no_findings;

TEST(ApplyLog, OwnChangeAndForeignPostsPageByPage) {
    TempDir dir;
    auto a = device(dir, "a.db", "alice/laptop");
    auto b = device(dir, "b.db", "bob/desk");
    ASSERT_TRUE(a.create_room("r", "r"));
    auto change = a.send_change("r", "ch", std::vector<Bytes>{b.key_package().value()}, {}, 1);
    ASSERT_TRUE(change);

    // The own key change comes back at place 0: merged, its Welcome kept for bob.
    room_sync::Entry own{0, 10, "alice/laptop", false, change->commit, std::nullopt, false, {}};
    auto page = a.apply("r", {own}, all_vouched, no_findings);
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_EQ(page->size(), 1u);
    EXPECT_TRUE(std::holds_alternative<room_sync::Applied::Own>((*page)[0]));
    EXPECT_EQ(*a.members("r"), (std::vector<std::string>{"alice/laptop", "bob/desk"}));
    EXPECT_EQ(*a.conn().query_int("SELECT count(*) FROM welcomes"), 1);
    EXPECT_EQ(*a.next_seq("r"), 1u);

    auto join = b.join_room("r", "r", *change->welcome, 0, change->commit, all_vouched);
    ASSERT_TRUE(join) << join.error().message();

    // bob posts twice; the first entry is already applied when the page is read again.
    auto p = b.provider();
    auto g = rooms::group_in(p, b.conn(), "r");
    // Seals through bob's group directly, so the test chooses the JSON and the log place itself; g
    // can be loaded only after the join above has given bob the group.
    auto seal = [&](const std::string &json) {
        return mls::encode(g->protect(p, Bytes(json.begin(), json.end())).value()).value();
    };
    room_sync::Entry post1{1,
                           20,
                           "bob/desk",
                           false,
                           seal(R"({"v":1,"id":"m1","kind":"post","text":"one"})"),
                           std::nullopt,
                           false,
                           {}};
    room_sync::Entry bad{2, 21, "bob/desk", false, Bytes{1, 2, 3}, std::nullopt, false, {}};
    room_sync::Entry post2{3,
                           22,
                           "bob/desk",
                           false,
                           seal(R"({"v":1,"id":"m2","kind":"post","text":"two"})"),
                           std::nullopt,
                           false,
                           {}};
    ASSERT_TRUE(a.apply("r", {post1}, all_vouched, no_findings));
    // Three entries give two results: post1 at place 1 lies below the read position 2 and yields
    // nothing. Opening it again would fail, as MLS message keys are used once, and would add a
    // second unreadable note.
    page = a.apply("r", {post1, bad, post2}, all_vouched, no_findings);
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_EQ(page->size(), 2u);
    EXPECT_TRUE(std::holds_alternative<room_sync::Applied::Unreadable>((*page)[0]));
    EXPECT_TRUE(std::holds_alternative<room_sync::Applied::Received>((*page)[1]));
    // The unreadable entry at place 2 uses up its place like a good one, so reading gets past it
    // to post2 at 3 and waits for 4.
    EXPECT_EQ(*a.next_seq("r"), 4u);
    EXPECT_EQ(a.unreadable_notes("r")->size(), 1u);

    // A jump past the read position applies nothing.
    room_sync::Entry far{6, 30, "bob/desk", false, Bytes{1}, std::nullopt, false, {}};
    auto gap = a.apply("r", {far}, all_vouched, no_findings);
    ASSERT_FALSE(gap);
    EXPECT_EQ(gap.error().message(), "store: the room skipped from place 4 to 6; ask again from 4");
}

} // namespace
