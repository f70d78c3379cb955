/*
 * Checks what creating a room, creating a private chat and forgetting an unopened one leave in the
 * store. The tests take row counts of the tables before a call and compare them afterwards, so a
 * refused call must show no difference and a successful one exactly the expected rows. Refusals
 * are also matched by message, and where group state could be touched the MLS rows are compared
 * too.
 */
#include "core/rooms/room_create.h"

#include "core/store/store.h"
#include "core/testing/rooms_fixture.h"
#include "core/testing/test_support.h"
#include "mls/welcome.h"

#include <gtest/gtest.h>

namespace {

using rooms_fixture::Bytes;
using rooms_fixture::changed;
using rooms_fixture::device;
using rooms_fixture::table_counts;
using store::Store;
using test_support::TempDir;

std::string room_row_name(Store &s, const std::string &room) {
    return s.conn().query_text("SELECT name FROM rooms WHERE id = ?1", room)->value_or("<none>");
}

TEST(CreateRoom, WritesTheRoomItsRolesReadPositionAndGroup) {
    TempDir dir;
    auto s = device(dir, "a.db", "alice/laptop");
    auto before = table_counts(s);
    auto info = s.create_room("r1", "Plans");
    ASSERT_TRUE(info) << info.error().message();

    auto diff = changed(before, table_counts(s));
    ASSERT_TRUE(diff.count("mls_group_data"));
    // Only the presence of new group rows is checked, not their number; the entry is then dropped
    // so that the rest of the difference can be compared exactly.
    diff.erase("mls_group_data");
    EXPECT_EQ(diff, (std::map<std::string, std::int64_t>{
                        {"member_gen", 1}, {"room_roles", 1}, {"room_sync", 1}, {"rooms", 1}}));
    EXPECT_EQ(room_row_name(s, "r1"), "Plans");
    EXPECT_EQ(*s.next_seq("r1"), 0u);
    // Roles and membership go by person, the part of "alice/laptop" before the slash, while the
    // group's member list further down holds the full device identity.
    EXPECT_EQ(**s.conn().query_int("SELECT gen FROM member_gen WHERE room = 'r1' AND "
                                   "person = 'alice'"),
              0);
    auto roles = store::roles_in(s.conn(), "r1");
    ASSERT_TRUE(roles && *roles);
    EXPECT_EQ((*roles)->roles.owner, "alice");
    EXPECT_TRUE((*roles)->roles.admins.empty());
    EXPECT_EQ((*roles)->at_seq, 0);

    // create_room hands back a serialized MLS message. Reading it as a GroupInfo shows a group at
    // epoch 0 whose id is the bytes of the room id.
    mls::Reader r(*info);
    mls::MLSMessage m;
    ASSERT_TRUE(mls::read(r, m));
    auto view = mls::public_group(std::get<mls::GroupInfo>(m.message));
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_EQ(view->context.epoch, 0u);
    EXPECT_EQ(view->context.group_id, Bytes({'r', '1'}));
    EXPECT_EQ(*s.members("r1"), std::vector<std::string>{"alice/laptop"});

    // The same id again fails and leaves the first room as it was.
    auto mls_before = rooms_fixture::mls_rows(s);
    // The different name would show up in the row if the second call overwrote the first room.
    auto again = s.create_room("r1", "Other");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().message().starts_with("store: create room: "))
        << again.error().message();
    EXPECT_EQ(rooms_fixture::mls_rows(s), mls_before);
    EXPECT_EQ(room_row_name(s, "r1"), "Plans");
}

TEST(CreateRoom, NothingIsWrittenWithoutAnIdentityOrForAChatWithOneself) {
    TempDir dir;
    // Opened directly and not through the device helper, so the store has no identity.
    auto bare = Store::open(dir / "e.db", test_support::key(), false);
    ASSERT_TRUE(bare);
    auto before = table_counts(*bare);
    auto r = bare->create_room("r1", "Plans");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "store: this store has no identity yet");
    EXPECT_EQ(table_counts(*bare), before);

    auto s = device(dir, "a.db", "alice/laptop");
    // A fresh baseline is needed, because this is another store, one that does have an identity.
    before = table_counts(s);
    auto self = s.create_private_room("p1", "alice", "alice");
    ASSERT_FALSE(self);
    EXPECT_EQ(self.error().message(), "store: a private chat needs two different people");
    EXPECT_EQ(table_counts(s), before);
}

// A private chat has no owner: both people are admins, the room id serves as its name, and
// private_starts keeps the other person. Unlike create_room, it adds no member_gen row.
TEST(CreateRoom, PrivateChatHoldsItsTwoPeopleAndCanBeForgottenWhileUnopened) {
    TempDir dir;
    auto s = device(dir, "b.db", "bob/desk");
    auto before = table_counts(s);
    ASSERT_TRUE(s.create_private_room("p1", "bob", "alice"));
    auto roles = store::roles_in(s.conn(), "p1");
    ASSERT_TRUE(roles && *roles);
    EXPECT_EQ((*roles)->roles.owner, "");
    EXPECT_EQ((*roles)->roles.admins, (std::vector<std::string>{"alice", "bob"}));
    EXPECT_EQ(room_row_name(s, "p1"), "p1");
    EXPECT_EQ(**s.conn().query_text("SELECT person FROM private_starts WHERE room = 'p1'"),
              "alice");
    EXPECT_EQ(*s.conn().query_int("SELECT count(*) FROM member_gen"), 0);

    // A name may have arrived already; forgetting removes it with the rest.
    ASSERT_TRUE(s.conn().exec("INSERT INTO room_names (room, name) VALUES ('p1', 'x')"));
    ASSERT_TRUE(s.forget_unopened_room("p1"));
    // The counts are back to those from before the chat, so the name row inserted by hand is gone
    // as well.
    EXPECT_EQ(table_counts(s), before);

    // Forgetting twice is refused with the same message as a room with history, although the room
    // itself is already gone.
    auto again = s.forget_unopened_room("p1");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(),
              "refused: room p1 holds history; only an unopened start is forgotten");
}

TEST(CreateRoom, ARoomWithHistoryIsNotForgotten) {
    TempDir dir;
    auto s = device(dir, "b.db", "bob/desk");
    // Each statement adds one sign of history to an otherwise unopened chat, with ?1 bound to the
    // room. One sign is enough: the last case moves next_seq to 3 while no message is stored.
    struct Case {
        const char *what;
        const char *sql;
    };
    const Case cases[] = {
        {"a message", "INSERT INTO messages (id, room, author, author_kind, sent_at, text, "
                      "delivery) VALUES ('m1', ?1, 'bob/desk', 'person', 1, 'hi', 'sent')"},
        {"an outbox entry", "INSERT INTO outbox (local_id, room, kind, bytes, created_at) "
                            "VALUES ('o1', ?1, 'message', x'00', 1)"},
        {"a read position", "UPDATE room_sync SET next_seq = 3 WHERE room = ?1"},
    };
    int n = 0;
    for (const auto &c : cases) {
        // Refused rooms stay in the store, so every case gets its own id: p0, p1, p2.
        std::string room = "p" + std::to_string(n++);
        ASSERT_TRUE(s.create_private_room(room, "bob", "alice"));
        ASSERT_TRUE(s.conn().run(c.sql, room)) << c.what;
        // Counted after the history is added, so the comparison covers the refused call alone.
        auto before = table_counts(s);
        auto mls_before = rooms_fixture::mls_rows(s);
        auto r = s.forget_unopened_room(room);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message(),
                  "refused: room " + room + " holds history; only an unopened start is forgotten");
        EXPECT_EQ(table_counts(s), before) << c.what;
        EXPECT_EQ(rooms_fixture::mls_rows(s), mls_before) << c.what;
    }
}

} // namespace
