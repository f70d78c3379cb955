/*
 * Drives the applying of role records on alice's device and checks which ones set the room's
 * roles, which are only noted and which return an error. The fixture builds a room with three
 * people on real stores; the helpers make signed records that each link to the one before by
 * number and hash. A test normally applies r0 first, since later records are built from it with
 * next, and then reads the outcome from the role tables through the small query helpers.
 */
#include "core/rooms/role_entry.h"

#include "core/rooms/key_changes.h"
#include "core/store/store.h"
#include "core/store/wallclock.h"
#include "core/testing/rooms_fixture.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

namespace {

using role_record::Record;
using role_record::RoomRecord;
using role_record::SignedRecord;
using rooms_fixture::Bytes;
using rooms_fixture::device;
using store::Store;
using test_support::TempDir;

const std::string kAlice(32, 'a'), kBob(32, 'b'), kCarol(32, 'c');

// The seed is the person's first character repeated 32 times, so the same person gets the same key
// on every call and people need different first letters.
crypto::Ed25519KeyPair key_of(const std::string &person) {
    return *crypto::ed25519_from_seed(std::vector<std::uint8_t>(32, std::uint8_t(person[0])));
}

// EXPECT is used because gtest's ASSERT macros cannot stand in a function that returns a value.
SignedRecord sign(const Record &r, const std::string &signer) {
    auto s = role_record::sign_with(key_of(signer), r);
    EXPECT_TRUE(s) << s.error();
    return *s;
}

RoomRecord first_roles(std::vector<std::string> admins) {
    RoomRecord r;
    r.room = "r";
    r.owner = kAlice;
    r.admins = std::move(admins);
    r.by = kAlice;
    r.at = 1'700'000'000'000;
    return r;
}

template <class F> SignedRecord next(const SignedRecord &prev, const std::string &by, F change) {
    RoomRecord r = *Record::parse(prev.text)->room_record();
    r.n += 1;
    // The link covers the exact text of the previous record, so two records built from the same
    // prev share both number and hash.
    r.prev = role_record::sha256_hex(prev.text);
    r.by = by;
    r.at += 1000;
    // The change runs last, before signing, so it can override any field set above and the
    // signature still covers the result.
    change(r);
    return sign(Record{r}, by);
}

// alice (A) made room r and added bob (B) and carol (C); A and B are pinned on A's device.
class RoleEntry : public ::testing::Test {
protected:
    void SetUp() override {
        a.emplace(device(dir, "a.db", kAlice + "/laptop"));
        b.emplace(device(dir, "b.db", kBob + "/phone"));
        c.emplace(device(dir, "c.db", kCarol + "/phone"));
        ASSERT_TRUE(a->create_room("r", "r"));
        change({b->key_package().value(), c->key_package().value()}, {});
        // Carol stays unpinned on purpose: a later test needs a member whose key alice's device
        // does not know.
        for (const auto &p : {kAlice, kBob})
            ASSERT_TRUE(a->pin_person_key(p, key_of(p).public_key, std::nullopt));
        r0 = sign(Record{first_roles({kBob})}, kAlice);
    }

    // Makes a key change on alice's device and confirms it directly, with no relay answer; the
    // outbox row is therefore removed by hand.
    void change(std::vector<Bytes> kps, std::vector<std::string> remove) {
        ASSERT_TRUE(a->send_change("r", "ch", kps, remove, 1));
        auto p = a->provider();
        ASSERT_TRUE(rooms::confirm_in(p, a->conn(), "r"));
        ASSERT_TRUE(a->conn().exec("DELETE FROM outbox"));
    }

    store::Result<void> apply(const SignedRecord &r, std::int64_t place) {
        auto tx = db::Transaction::immediate(a->conn());
        auto p = a->provider();
        auto out = rooms::apply_role_entry_in(p, a->conn(), "r", place, r);
        // Commits on success only. A record that is merely noted also counts as success, so its
        // row in role_failed is kept.
        if (out) {
            EXPECT_TRUE(tx->commit());
        }
        return out;
    }

    // Gives nullopt when no failure is noted for the room.
    std::optional<std::int64_t> failed_n() {
        return a->conn().query_int("SELECT n FROM role_failed WHERE room = 'r'").value();
    }
    std::int64_t stored() {
        return a->conn().query_int("SELECT count(*) FROM role_records").value().value();
    }
    store::Roles roles() { return store::roles_in(a->conn(), "r").value().value().roles; }

    TempDir dir;
    std::optional<Store> a, b, c;
    SignedRecord r0;
};

TEST_F(RoleEntry, GoodRecordsSetTheRolesAndKnownOnesAreNotCheckedAgain) {
    ASSERT_TRUE(apply(r0, 3));
    EXPECT_EQ(roles().admins, std::vector<std::string>{kBob});
    EXPECT_EQ(**a->conn().query_int("SELECT at_seq FROM room_roles WHERE room = 'r'"), 3);
    EXPECT_EQ(*a->conn().query_int("SELECT count(*) FROM role_trusted"), 1);

    auto r1 = next(r0, kBob, [](RoomRecord &r) { r.settings.suspicious_off = true; });
    ASSERT_TRUE(apply(r1, 4)); // an admin in force signs the next one
    EXPECT_TRUE(roles().suspicious_off);
    EXPECT_EQ(stored(), 2);
    EXPECT_EQ(failed_n(), std::nullopt);

    // The same number again, even with other content, is a known record: nothing is noted.
    auto other = next(r0, kAlice, [](RoomRecord &r) { r.admins = {}; });
    ASSERT_TRUE(apply(other, 5));
    EXPECT_EQ(stored(), 2);
    EXPECT_EQ(failed_n(), std::nullopt);
    EXPECT_EQ(roles().admins, std::vector<std::string>{kBob});
}

TEST_F(RoleEntry, UntrustworthyRecordsAreNotedAndTheRolesStay) {
    ASSERT_TRUE(apply(r0, 3));
    auto before = roles();
    auto by_c = next(r0, kCarol, [](RoomRecord &r) {
        r.admins = {kBob, kCarol};
    }); // kCarol is not pinned
    auto by_b_bad = next(r0, kBob, [](RoomRecord &r) { r.admins = {}; });
    // Picks a character that differs from the present one, so the signature changes whatever it
    // began with.
    by_b_bad.sig[0] = by_b_bad.sig[0] == '0' ? '1' : '0';
    // An admin may not change who the admins are.
    auto admin_changes_admins = next(r0, kBob, [](RoomRecord &r) { r.admins = {}; });
    struct Case {
        const char *what;
        SignedRecord record;
    };
    const Case cases[] = {
        {"a signer without a pinned key", by_c},
        {"a broken signature", by_b_bad},
        {"a right the signer does not hold", admin_changes_admins},
    };
    for (const auto &c : cases) {
        // Clears the note of the case before, so the 1 read below must come from this record. Each
        // record is number 1, and none is stored, so the next case meets the same state.
        ASSERT_TRUE(a->conn().exec("DELETE FROM role_failed"));
        ASSERT_TRUE(apply(c.record, 4)) << c.what;
        EXPECT_EQ(failed_n(), 1) << c.what;
        EXPECT_EQ(stored(), 1) << c.what;
        EXPECT_EQ(roles(), before) << c.what;
    }
}

// Bob's key is still pinned and r0 still names him as admin, so only the break in his membership
// between the two key changes can turn his record down.
TEST_F(RoleEntry, AnAdminWhoLeftAndCameBackCannotSignTheNextRecord) {
    ASSERT_TRUE(apply(r0, 3));
    change({}, {kBob + "/phone"});
    TempDir more;
    auto b2 = device(more, "b2.db", kBob + "/desk");
    change({b2.key_package().value()}, {});
    auto r1 = next(r0, kBob, [](RoomRecord &r) { r.settings.suspicious_off = true; });
    ASSERT_TRUE(apply(r1, 9));
    EXPECT_EQ(failed_n(), 1);
    EXPECT_FALSE(roles().suspicious_off);

    // The owner, present all along, still may.
    auto by_owner = next(r0, kAlice, [](RoomRecord &r) { r.settings.suspicious_off = true; });
    // This is number 1 again, yet it is not passed over as known, because bob's record was noted
    // and not stored.
    ASSERT_TRUE(apply(by_owner, 10));
    EXPECT_TRUE(roles().suspicious_off);
    EXPECT_EQ(failed_n(), std::nullopt); // a good record clears the noted failure
}

TEST_F(RoleEntry, UnreadableOrForeignRecordsStopThePage) {
    auto tx_state = rooms_fixture::table_counts(*a);
    auto garbage = apply(SignedRecord{"{\"room\":", "00"}, 3);
    ASSERT_FALSE(garbage);
    EXPECT_TRUE(garbage.error().message().starts_with(
        "store: room r received a role record that cannot be read: "))
        << garbage.error().message();
    RoomRecord other = first_roles({});
    // The owner signs this one properly, so the room name is what makes it fail.
    other.room = "elsewhere";
    auto foreign = apply(sign(Record{other}, kAlice), 3);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message(), "store: room r received a role record for room elsewhere");
    // Equal counts show that neither record was stored or noted as a failure, unlike the
    // untrustworthy ones above.
    EXPECT_EQ(rooms_fixture::table_counts(*a), tx_state);
}

} // namespace
