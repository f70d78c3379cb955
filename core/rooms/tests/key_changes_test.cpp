/*
 * Follows a device's own key change through its life: sending stages a commit in the MLS state and
 * queues it in the outbox, confirming merges it and updates members and generations, and
 * discarding puts the MLS state back. Until it is confirmed, the epoch and the members are the old
 * ones. Refusals are checked by comparing table counts and MLS rows before and after. A change row
 * in the outbox blocks the next change for its room, so a test that sends several clears the table
 * in between.
 */
#include "core/rooms/key_changes.h"

#include "core/store/store.h"
#include "core/testing/rooms_fixture.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

namespace {

using rooms_fixture::Bytes;
using rooms_fixture::device;
using store::Store;
using test_support::TempDir;

struct Outbox {
    Bytes bytes;
    std::optional<Bytes> welcome;
    std::string added;
};

Outbox change_row(Store &s, const std::string &id) {
    auto st = s.conn().query("SELECT bytes, welcome, added FROM outbox WHERE local_id = ?1 AND "
                             "kind = 'change'",
                             id);
    EXPECT_TRUE(st && *st->step()) << id;
    Outbox out{st->blob(0), std::nullopt, st->text(2)};
    // A NULL welcome stays an empty optional, so a change without newcomers is not mistaken for
    // one with an empty blob.
    if (!st->is_null(1))
        out.welcome = st->blob(1);
    return out;
}

std::uint64_t epoch(Store &s, const std::string &room) {
    auto p = s.provider();
    return rooms::epoch_in(p, s.conn(), room).value();
}

// Empty when the person has no row for the room, which is how a full removal shows.
std::optional<std::int64_t> gen(Store &s, const std::string &room, const std::string &person) {
    return s.conn()
        .query_int("SELECT gen FROM member_gen WHERE room = ?1 AND person = ?2", room, person)
        .value();
}

// The transaction is committed only on success; after a failure its destructor rolls back whatever
// was written.
store::Result<void> confirm(Store &s, const std::string &room) {
    auto tx = db::Transaction::immediate(s.conn());
    auto p = s.provider();
    auto r = rooms::confirm_in(p, s.conn(), room);
    if (r) {
        EXPECT_TRUE(tx->commit());
    }
    return r;
}

TEST(KeyChange, AddingTwoPeopleWaitsInTheOutboxUntilConfirmed) {
    TempDir dir;
    auto a = device(dir, "a.db", "alice/laptop");
    auto b = device(dir, "b.db", "bob/desk");
    auto c = device(dir, "c.db", "carol/pc");
    auto a2 = device(dir, "a2.db", "alice/desk");
    ASSERT_TRUE(a.create_room("r", "r"));
    // carol comes before bob: the list in the outbox keeps the order of the packages, while
    // members() sorts.
    std::vector<Bytes> kps{*c.key_package(), *b.key_package()};

    auto change = a.send_change("r", "ch1", kps, {}, 1234);
    ASSERT_TRUE(change) << change.error().message();
    ASSERT_TRUE(change->welcome);
    auto row = change_row(a, "ch1");
    EXPECT_EQ(row.bytes, change->commit);
    EXPECT_EQ(row.welcome, change->welcome);
    EXPECT_EQ(row.added, R"(["carol/pc","bob/desk"])");
    EXPECT_EQ(**a.conn().query_int("SELECT created_at FROM outbox WHERE local_id = 'ch1'"), 1234);
    EXPECT_EQ(epoch(a, "r"), 0u); // staged only
    EXPECT_EQ(*a.members("r"), std::vector<std::string>{"alice/laptop"});

    ASSERT_TRUE(confirm(a, "r"));
    EXPECT_EQ(epoch(a, "r"), 1u);
    EXPECT_EQ(*a.members("r"), (std::vector<std::string>{"alice/laptop", "bob/desk", "carol/pc"}));
    // One change raises the room's generation by one however many people it adds, so both
    // newcomers get 1, while alice keeps the 0 from making the room.
    EXPECT_EQ(gen(a, "r", "bob"), 1);
    EXPECT_EQ(gen(a, "r", "carol"), 1);
    EXPECT_EQ(gen(a, "r", "alice"), 0);

    // The Welcome lets the newcomers in.
    rooms_fixture::join_from(b, "r", *change->welcome);
    EXPECT_EQ(*b.members("r"), *a.members("r"));

    // Confirming twice finds nothing pending.
    auto twice = confirm(a, "r");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "store: no key change of this device is pending in r");

    // Another device of a person already in the room changes no generation.
    ASSERT_TRUE(a.conn().exec("DELETE FROM outbox"));
    ASSERT_TRUE(a.send_change("r", "ch2", std::vector<Bytes>{*a2.key_package()}, {}, 1));
    ASSERT_TRUE(confirm(a, "r"));
    EXPECT_EQ(gen(a, "r", "alice"), 0);
    EXPECT_EQ(**a.conn().query_int("SELECT gen FROM room_member_gen WHERE room = 'r'"), 1);

    // Removals: bob goes entirely, alice keeps a device and her generation.
    ASSERT_TRUE(a.conn().exec("DELETE FROM outbox"));
    // Removal takes whole identities, and a person's generation row goes only with the last
    // device: bob had one, alice still has her laptop.
    std::vector<std::string> remove{"alice/desk", "bob/desk"};
    auto removal = a.send_change("r", "ch3", {}, remove, 1);
    ASSERT_TRUE(removal) << removal.error().message();
    EXPECT_FALSE(removal->welcome);
    row = change_row(a, "ch3");
    EXPECT_FALSE(row.welcome);
    EXPECT_EQ(row.added, "[]");
    ASSERT_TRUE(confirm(a, "r"));
    EXPECT_EQ(*a.members("r"), (std::vector<std::string>{"alice/laptop", "carol/pc"}));
    EXPECT_EQ(gen(a, "r", "alice"), 0);
    EXPECT_EQ(gen(a, "r", "bob"), std::nullopt);
}

TEST(KeyChange, DiscardingLeavesTheGroupAsBefore) {
    TempDir dir;
    auto a = device(dir, "a.db", "alice/laptop");
    auto b = device(dir, "b.db", "bob/desk");
    ASSERT_TRUE(a.create_room("r", "r"));
    auto before = rooms_fixture::mls_rows(a);

    // Nothing to discard is no failure.
    auto p = a.provider();
    ASSERT_TRUE(rooms::discard_in(p, a.conn(), "r"));
    EXPECT_EQ(rooms_fixture::mls_rows(a), before);

    ASSERT_TRUE(a.send_change("r", "ch1", std::vector<Bytes>{*b.key_package()}, {}, 1));
    EXPECT_NE(rooms_fixture::mls_rows(a), before);
    // Discarding has to bring back the stored MLS rows exactly as they were, not only clear the
    // pending mark.
    ASSERT_TRUE(rooms::discard_in(p, a.conn(), "r"));
    EXPECT_EQ(rooms_fixture::mls_rows(a), before);
    EXPECT_FALSE(rooms::group_in(p, a.conn(), "r")->has_pending_commit());
}

TEST(KeyChange, AnEmptyChangeCarriesAPathAndNoWelcome) {
    TempDir dir;
    auto a = device(dir, "a.db", "alice/laptop");
    ASSERT_TRUE(a.create_room("r", "r"));
    auto change = a.send_change("r", "ch1", {}, {}, 1);
    ASSERT_TRUE(change) << change.error().message();
    EXPECT_FALSE(change->welcome);
    EXPECT_EQ(change_row(a, "ch1").added, "[]");
    mls::Reader r(change->commit);
    mls::MLSMessage m;
    ASSERT_TRUE(mls::read(r, m));
    const auto &pub = std::get<mls::PublicMessage>(m.message);
    const auto &commit = std::get<mls::Commit>(pub.content.content);
    // MLS requires a path in a commit without proposals, so an empty change still renews the
    // sender's keys.
    EXPECT_TRUE(commit.proposals.empty());
    EXPECT_TRUE(commit.path.has_value());
}

TEST(KeyChange, RefusedProposalsWriteNothing) {
    TempDir dir;
    auto a = device(dir, "a.db", "alice/laptop");
    auto b = device(dir, "b.db", "bob/desk");
    ASSERT_TRUE(a.create_room("r", "r"));
    // This second room supplies a valid message of the wrong type for the cases, and has no
    // waiting key change when the last step needs one.
    ASSERT_TRUE(a.create_room("other", "other"));
    auto group_info = a.group_info("other");
    ASSERT_TRUE(group_info);
    auto b_kp = *b.key_package();
    Bytes broken = b_kp;
    // Flips one bit near the end and leaves the length alone, so the package has its usual size
    // but must be refused when it is checked.
    broken[broken.size() - 5] ^= 1;

    struct Case {
        const char *what;
        std::vector<Bytes> kps;
        std::vector<std::string> remove;
        std::string expected; // the message, or its beginning when it ends in ": "
    };
    std::vector<Case> cases{
        {"a GroupInfo as key package", {*group_info}, {}, "store: not a key package"},
        {"random bytes", {Bytes{1, 2, 3}}, {}, "store: key package: "},
        {"a broken key package", {broken}, {}, "store: key package: "},
        {"a person id alone", {}, {"alice"}, "store: alice is not in room r"},
        {"a stranger", {b_kp}, {"bob/desk"}, "store: bob/desk is not in room r"},
    };
    for (const auto &c : cases) {
        auto before = rooms_fixture::table_counts(a);
        auto mls_before = rooms_fixture::mls_rows(a);
        // The same local id serves all the cases, as a refused change leaves no row. The stranger
        // case pairs a good package with a bad removal: the whole change is refused, not only the
        // removal.
        auto r = a.send_change("r", "ch", c.kps, c.remove, 1);
        ASSERT_FALSE(r) << c.what;
        if (c.expected.ends_with(": "))
            EXPECT_TRUE(r.error().message().starts_with(c.expected)) << r.error().message();
        else
            EXPECT_EQ(r.error().message(), c.expected) << c.what;
        EXPECT_EQ(rooms_fixture::table_counts(a), before) << c.what;
        EXPECT_EQ(rooms_fixture::mls_rows(a), mls_before) << c.what;
    }

    // A waiting key change, in any state, blocks a second one.
    ASSERT_TRUE(a.send_change("r", "ch1", {}, {}, 1));
    // Gives the row a place, as if the relay had taken it; it still blocks ch2.
    ASSERT_TRUE(a.conn().exec("UPDATE outbox SET accepted_seq = 4"));
    auto mls_before = rooms_fixture::mls_rows(a);
    auto second = a.send_change("r", "ch2", std::vector<Bytes>{b_kp}, {}, 1);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "store: a key change for r is already waiting for the room's answer");
    EXPECT_EQ(rooms_fixture::mls_rows(a), mls_before);

    // A failure after staging (the outbox row cannot be written) leaves no pending commit.
    ASSERT_TRUE(a.conn().exec("INSERT INTO outbox (local_id, room, kind, bytes, created_at) "
                              "VALUES ('dup', 'other', 'message', x'00', 1)"));
    auto dup = a.send_change("other", "dup", std::vector<Bytes>{*b.key_package()}, {}, 1);
    ASSERT_FALSE(dup);
    auto p = a.provider();
    EXPECT_FALSE(rooms::group_in(p, a.conn(), "other")->has_pending_commit());
    // A pending commit or a change row left over from the failure would stand in the way here.
    EXPECT_TRUE(a.send_change("other", "ch3", std::vector<Bytes>{*b.key_package()}, {}, 1));
}

} // namespace
