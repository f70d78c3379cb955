/*
 * Runs the store's room queries against a real database file in a temporary directory and compares
 * the answers with rows written by hand. The fixture opens the store and offers short helpers that
 * write rooms, roles and memberships. Group membership is not read from the database: the tests
 * keep it in a map, and the store asks for it through a callback passed into the queries that need
 * it. A test therefore has to keep the map and the stored generations in step, either by calling
 * members_now or by filling both by hand.
 */
#include "core/rooms/outbox.h"
#include "core/rooms/repair.h"
#include "core/rooms/room_sync.h"
#include "core/store/store.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

namespace {

using store::Roles;

// Four people, named by 32 equal characters so that they sort as A, B, C, D. A member of a room is
// written as the person, a slash and a device, such as PA + "/laptop".
const std::string PA(32, 'a'), PB(32, 'b'), PC(32, 'c'), PD(32, 'd');

class RoomsStore : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = store::Store::open(dir / "store.db", test_support::key(), false);
        ASSERT_TRUE(s) << s.error().message();
        st.emplace(std::move(*s));
    }
    db::Connection &conn() { return st->conn(); }
    void sql(const std::string &text) { ASSERT_TRUE(conn().exec(text)) << text; }
    // The parameter ?1 is used twice, so the room's name in the rooms table equals its id.
    void add_room(const std::string &room) {
        ASSERT_TRUE(conn().run("INSERT INTO rooms (id, name) VALUES (?1, ?1)", room));
    }
    void be(const std::string &identity) {
        ASSERT_TRUE(conn().run("INSERT INTO own_identity (id, identity, signature_key) "
                               "VALUES (1, ?1, x'00')",
                               identity));
    }
    void private_chat(const std::string &room, const std::string &a, const std::string &b) {
        add_room(room);
        ASSERT_TRUE(
            store::set_roles_at_gen_in(conn(), room, *Roles::private_chat(a, b), 0, std::nullopt));
    }
    // A merged commit as the room code reports it: member generations follow.
    void members_now(const std::string &room, std::vector<std::string> after) {
        // The reference creates an empty list for a room seen for the first time, so its first
        // call reports everybody as new. It has to be a reference, because the assignment at the
        // end is what the members_of callback sees afterwards. The old list must still be in place
        // when note_membership_in compares the two.
        auto &before = members[room];
        ASSERT_TRUE(store::note_membership_in(conn(), room, before, after));
        std::sort(after.begin(), after.end());
        before = after;
    }
    std::optional<std::string> successor(const std::string &room, const std::string &leaving) {
        auto s = st->successor(room, leaving, members_of);
        EXPECT_TRUE(s) << s.error().message();
        return *s;
    }

    // Declared before st and so destroyed after it: the store is gone before the directory object
    // that holds its file.
    test_support::TempDir dir;
    std::optional<store::Store> st;
    std::map<std::string, std::vector<std::string>> members;
    store::MembersOf members_of =
        [this](std::string_view room) -> store::Result<std::vector<std::string>> {
        // Looks up with find rather than operator[], so asking about an unknown room adds no
        // entry. Such a room has an empty member list and is not an error.
        auto it = members.find(std::string(room));
        return it == members.end() ? std::vector<std::string>{} : it->second;
    };
};

TEST_F(RoomsStore, RoomBookkeeping) {
    EXPECT_TRUE(st->rooms()->empty());
    for (const auto &r : {"z", "a", "m"})
        add_room(r);
    ASSERT_TRUE(st->mark_deleted("a", 5));
    // The rooms come back in the order they were added, not sorted, and the deleted one is still
    // listed.
    EXPECT_EQ(*st->rooms(), (std::vector<std::string>{"z", "a", "m"}));

    sql("INSERT INTO room_names (room, name, description) VALUES ('z', 'Zed', NULL), "
        "('m', 'Em', 'about')");
    EXPECT_EQ(*st->room_name("z"), "Zed");
    EXPECT_EQ(*st->room_description("z"), std::nullopt);
    EXPECT_EQ(*st->room_description("m"), "about");
    // Room "a" has a name in the rooms table but no row in room_names, and just the latter counts
    // here.
    EXPECT_EQ(*st->room_name("a"), std::nullopt);

    sql("INSERT INTO private_starts (room, person, at) VALUES ('m', 'p', 1)");
    ASSERT_TRUE(st->mark_left("m", 7));
    sql("INSERT INTO private_starts (room, person, at) VALUES ('m', 'p', 2)");
    ASSERT_TRUE(st->mark_left("m", 9));
    // The first time of leaving is kept: marking at 9 after 7 leaves 7. The second call still has
    // an effect, as it removes the private start that was added in between.
    EXPECT_EQ(*conn().query_int("SELECT at FROM left_rooms WHERE room = 'm'"), 7);
    EXPECT_EQ(*conn().query_int("SELECT count(*) FROM private_starts"), 0);
    EXPECT_TRUE(*st->room_left("m"));
    ASSERT_TRUE(st->unmark_left("m"));
    EXPECT_FALSE(*st->room_left("m"));
    EXPECT_TRUE(*st->room_deleted("a"));
    ASSERT_TRUE(st->mark_deleted("a", 6));
    // Deletion also keeps its first time, so 5 stays when 6 is offered.
    EXPECT_EQ(*conn().query_int("SELECT at FROM deleted_rooms WHERE room = 'a'"), 5);

    // The repeated id gives one row, so three ids make two rows.
    std::vector<std::string> ids = {"x/1", "y/1", "x/1"};
    ASSERT_TRUE(st->note_removals("z", ids));
    EXPECT_EQ(*conn().query_int("SELECT count(*) FROM room_removals"), 2);
    EXPECT_TRUE(*store::removal_waiting_in(conn(), "z", "x/1"));
    // A new list replaces the room's earlier one, so an empty list clears what was waiting.
    ASSERT_TRUE(st->note_removals("z", {}));
    EXPECT_FALSE(*store::removal_waiting_in(conn(), "z", "x/1"));
}

// The store keeps a room's state from read to read while nothing writes; any write shows at the
// next read: a statement of its own, a raw statement, or another connection's commit.
TEST_F(RoomsStore, RoomStateIsReadAgainAfterAnyWrite) {
    add_room("r");
    ASSERT_TRUE(conn().run("INSERT INTO room_sync (room, next_seq) VALUES ('r', 3)"));
    using State = std::tuple<bool, bool, bool, std::uint64_t, bool, std::size_t, std::size_t>;
    // Reads seven answers through separate queries, so that a stale value in one of them shows up
    // as a difference in the tuple. A failed read is reported and gives an all-default tuple,
    // which has next_seq 0 and matches none of the expected states.
    auto state = [&]() -> State {
        auto deleted = st->room_deleted("r");
        auto left = st->room_left("r");
        auto rejoin = st->must_rejoin("r");
        auto next = st->next_seq("r");
        auto repair = st->waiting_repair("r");
        auto outbox = st->outbox("r");
        auto welcomes = st->welcomes_to_deliver();
        if (!deleted || !left || !rejoin || !next || !repair || !outbox || !welcomes) {
            ADD_FAILURE() << "a read failed";
            return {};
        }
        return {*deleted,       *left,           *rejoin, *next, repair->has_value(),
                outbox->size(), welcomes->size()};
    };
    EXPECT_EQ(state(), State(false, false, false, 3, false, 0, 0));
    // Nothing was written since the last read, so the repeated read must give the same answer.
    EXPECT_EQ(state(), State(false, false, false, 3, false, 0, 0));

    ASSERT_TRUE(conn().run("UPDATE room_sync SET next_seq = 4, must_rejoin = 1 WHERE room = 'r'"));
    ASSERT_TRUE(conn().run("INSERT INTO outbox (local_id, room, kind, bytes, created_at) VALUES "
                           "('1', 'r', 'change', x'00', 0)"));
    EXPECT_EQ(state(), State(false, false, true, 4, false, 1, 0));

    sql("INSERT INTO welcomes (room, seq, to_identity, bytes) VALUES ('r', 1, 'x/1', x'00')");
    EXPECT_EQ(state(), State(false, false, true, 4, false, 1, 1));

    // A second store on the same file. Its writes do not go through st, so st has to notice them
    // by itself at its next read.
    auto other = store::Store::open(dir / "store.db", test_support::key(), true);
    ASSERT_TRUE(other) << other.error().message();
    ASSERT_TRUE(other->mark_deleted("r", 1));
    ASSERT_TRUE(other->mark_left("r", 1));
    ASSERT_TRUE(other->conn().run(
        "INSERT INTO waiting_repairs (room, seq, at, group_id, epoch, confirmation_tag, "
        "by_identity) VALUES ('r', 2, 1, x'00', 1, x'00', 'x/1')"));
    ASSERT_TRUE(other->conn().run("DELETE FROM outbox"));
    ASSERT_TRUE(other->conn().run("DELETE FROM welcomes"));
    // The other connection left room_sync alone, so must_rejoin and next_seq 4 stay as they were
    // while the other five values change.
    EXPECT_EQ(state(), State(true, true, true, 4, true, 0, 0));
}

TEST_F(RoomsStore, OutboxProbes) {
    add_room("r");
    // The last argument is spliced in as SQL and fills accepted_seq, failed_reason and
    // waiting_until, in that order.
    auto entry = [&](const char *id, const char *kind, const char *rest) {
        sql(std::string("INSERT INTO outbox (local_id, room, kind, bytes, created_at, "
                        "accepted_seq, failed_reason, waiting_until) VALUES ('") +
            id + "', 'r', '" + kind + "', x'00', 0, " + rest + ")");
    };
    EXPECT_FALSE(*st->change_waits("r"));
    entry("1", "change", "4, NULL, NULL"); // accepted but not yet removed
    EXPECT_TRUE(*st->change_waits("r"));

    entry("2", "message", "NULL, NULL, 100");
    // The time limit is strict: an entry waiting until 100 still waits at 99 and no longer at 100.
    EXPECT_TRUE(*st->outbox_waiting(99));
    EXPECT_FALSE(*st->outbox_waiting(100));
    sql("DELETE FROM outbox WHERE local_id = '2'");
    entry("3", "message", "5, NULL, 100");
    entry("4", "message", "NULL, 'refused', 100");
    // Both entries wait until 100, far after 0, but one is accepted and the other has failed, so
    // neither counts as waiting.
    EXPECT_FALSE(*st->outbox_waiting(0));
}

TEST_F(RoomsStore, PrivateChatsAndUnfinishedStarts) {
    EXPECT_EQ(*st->private_chat_with(PB, members_of), std::nullopt); // no identity yet
    be(PA + "/laptop");
    private_chat("old", PA, PB);
    private_chat("new", PA, PB);
    private_chat("lacking", PA, PB);
    add_room("group");
    // Has the same two people as the private chats, so its roles alone set it apart from them.
    ASSERT_TRUE(store::set_roles_at_gen_in(conn(), "group", Roles{PA, {PB}, {}, {}, false, {}}, 0,
                                           std::nullopt));
    members["old"] = {PA + "/laptop", PB + "/phone"};
    members["new"] = {PA + "/laptop", PB + "/agent.0123456789ab.phone"}; // an agent counts
    members["lacking"] = {PA + "/laptop"};                               // B not in the group
    members["group"] = {PA + "/laptop", PB + "/phone"};

    // "lacking" was added later but B is not among its members, and "group" has no private chat
    // roles. Of the two that remain, the one added later wins.
    EXPECT_EQ(*st->private_chat_with(PB, members_of), "new");
    ASSERT_TRUE(st->mark_left("new", 1));
    EXPECT_EQ(*st->private_chat_with(PB, members_of), "old");
    ASSERT_TRUE(st->mark_deleted("old", 1));
    EXPECT_EQ(*st->private_chat_with(PB, members_of), std::nullopt);
    // Naming A twice is still true for a chat of A and B, and the deletion just above does not
    // change the answer.
    EXPECT_TRUE(*st->private_chat_people("old", PA, PA));
    EXPECT_FALSE(*st->private_chat_people("group", PA, PB));
    EXPECT_FALSE(*st->private_chat_people("unknown", PA, PB));

    // Only the newest start counts, and its group is not looked at.
    sql("INSERT INTO private_starts (room, person, at) VALUES ('lacking', '" + PB + "', 5)");
    EXPECT_EQ(*st->unfinished_private_start(PA, PB), "lacking");
    private_chat("later", PA, PC);
    // Both starts have time 5, and the one written later is taken. Its chat is not between A and
    // B, and the search does not fall back to "lacking".
    sql("INSERT INTO private_starts (room, person, at) VALUES ('later', '" + PB + "', 5)");
    EXPECT_EQ(*st->unfinished_private_start(PA, PB), std::nullopt); // names A and C
    sql("DELETE FROM private_starts WHERE room = 'later'");
    ASSERT_TRUE(st->mark_left("lacking", 1));
    // Marking the room left took its private start away as well.
    EXPECT_EQ(*conn().query_int("SELECT count(*) FROM private_starts"), 0);
    // The newest start points to a left room: none, though an older one is good.
    private_chat("good", PA, PB);
    sql("INSERT INTO private_starts (room, person, at) VALUES ('good', '" + PB +
        "', 1), "
        "('lacking', '" +
        PB + "', 6)");
    EXPECT_EQ(*st->unfinished_private_start(PA, PB), std::nullopt);
    sql("INSERT INTO private_starts (room, person, at) VALUES ('gone', '" + PB + "', 9)");
    EXPECT_EQ(*st->unfinished_private_start(PA, PB), std::nullopt); // not a known room
}

TEST_F(RoomsStore, OldestOtherAndSuccessorsWithRealGenerations) {
    add_room("r");
    ASSERT_TRUE(store::seed_member_gen_in(conn(), "r", PA)); // A made the room
    members["r"] = {PA + "/laptop"};
    EXPECT_EQ(successor("r", PA), std::nullopt); // alone

    // C and D arrive in one commit and share generation 1; B comes with the next commit and gets
    // 2. A's agent carries A's own prefix, so it adds no new person.
    members_now("r", {PA + "/laptop", PA + "/agent.0123456789ab.laptop", PC + "/one", PD + "/one"});
    members_now("r", {PA + "/laptop", PA + "/agent.0123456789ab.laptop", PB + "/one", PC + "/one",
                      PD + "/one"});
    EXPECT_EQ(*store::member_gen_in(conn(), "r", PC), 1);
    EXPECT_EQ(*store::member_gen_in(conn(), "r", PB), 2);

    std::vector<std::string> none;
    EXPECT_EQ(*st->oldest_other("r", PA, none, members_of), PC); // gen 1, C before D
    // A preferred person wins over an older one: B has generation 2 and C has 1. A preferred name
    // that is not a member is passed over.
    std::vector<std::string> prefer = {PB, "nobody"};
    EXPECT_EQ(*st->oldest_other("r", PA, prefer, members_of), PB);
    sql("DELETE FROM member_gen WHERE person = '" + PC + "'");
    EXPECT_EQ(*st->oldest_other("r", PA, none, members_of), PD); // no generation loses
    EXPECT_EQ(*st->oldest_other("r", PD, none, members_of), PA);

    // No roles: the oldest other member.
    EXPECT_EQ(successor("r", PA), PD);
    // With roles: the oldest admin that counts. B's generation is above the stamp at first.
    ASSERT_TRUE(
        store::set_roles_at_gen_in(conn(), "r", Roles{PA, {PB, PD}, {}, {}, false, {}}, 1, 1));
    // D joined at generation 1, within the stamp of 1, while B's generation 2 is above it.
    EXPECT_EQ(successor("r", PA), PD);
    ASSERT_TRUE(store::set_roles_at_gen_in(conn(), "r", Roles{PA, {PB}, {}, {}, false, {}}, 2,
                                           std::nullopt));
    // With no stamp B counts as an admin, and is chosen although D, who is no admin here, has been
    // in the room longer.
    EXPECT_EQ(successor("r", PA), PB);
    // The only admin leaves: the oldest other member.
    EXPECT_EQ(successor("r", PB), PA);

    private_chat("dm", PA, PB);
    members["dm"] = {PA + "/laptop", PB + "/one"};
    // B is present, yet a private chat has no successor.
    EXPECT_EQ(successor("dm", PA), std::nullopt);
}

} // namespace
