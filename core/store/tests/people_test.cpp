/*
 * Checks how a store handles account keys that change: the 20-digit codes people compare, the life
 * of a reported key change, and the replacement of this device's own account key. A change moves
 * one way, from waiting, through accepted, to taken back, and the tests follow it by calling the
 * store and then reading the tables directly. The steps inside a test build on one another,
 * because each test keeps one database for most of its length. Times are plain numbers passed in,
 * so a stored time shows which call wrote it.
 */
#include "core/store/keys.h"
#include "core/store/people.h"
#include "core/store/store.h"
#include "core/store/wallclock.h"
#include "core/testing/people_fixture.h"

#include <gtest/gtest.h>

namespace {

using people_fixture::ann;
using people_fixture::bob;
using people_fixture::Device;
using store::StoreError;
using Bytes = std::vector<std::uint8_t>;

// The keys differ just in their fill byte, so a mix-up of old and new key shows up in a
// comparison.
const Bytes k1(32, 1), k2(32, 2), k3(32, 3), k4(32, 4);

// Reduces rows to their person, in the order the store returned them, for checks where the other
// fields do not matter.
std::vector<std::string> people_of(const std::vector<store::KeyChange> &changes) {
    std::vector<std::string> out;
    for (const auto &c : changes)
        out.push_back(c.person);
    return out;
}

// The code is the first 66 bits of the digest, read as a big-endian number and padded with zeros
// to 20 digits. The largest value, 2^66 - 1, is 73786976294838206463, so 20 digits are enough for
// any digest.
TEST(KeyCodes, Vectors) {
    // Sets the leading bytes and leaves the rest zero, so a vector spells out just the bytes that
    // reach the code.
    auto digest = [](std::initializer_list<std::uint8_t> head) {
        Bytes d(32, 0);
        std::copy(head.begin(), head.end(), d.begin());
        return d;
    };
    // Byte 8 gives its top two bits: 0x40 is 01 in binary there, which makes the whole number 1.
    EXPECT_EQ(store::key_code_of_digest(digest({0, 0, 0, 0, 0, 0, 0, 0, 0x40})),
              "0000 0000 0000 0000 0001");
    EXPECT_EQ(store::key_code_of_digest(Bytes(32, 0xFF)), "7378 6976 2948 3820 6463");
    // The top bit of the first byte has weight 2^65, which is 36893488147419103232.
    EXPECT_EQ(store::key_code_of_digest(digest({0x80})), "3689 3488 1474 1910 3232");
    EXPECT_EQ(
        store::key_code_of_digest(digest({0x36, 0x7d, 0x41, 0xba, 0xa6, 0x43, 0x44, 0x6d, 0x59})),
        "1570 5466 8801 8435 7301");
    EXPECT_EQ(store::key_code("abc", Bytes{'a', 'b', 'c'}), "1570 5466 8801 8435 7301");
    // The person is part of what is hashed, so the same key under another person gives another
    // code.
    EXPECT_NE(store::key_code("abd", Bytes{'a', 'b', 'c'}),
              store::key_code("abc", Bytes{'a', 'b', 'c'}));
}

TEST(KeyChanges, RecordRewriteAcceptAndTakeBack) {
    Device d;
    auto &s = d.store;
    d.pin(ann, k1, "ann.1");
    d.pin(bob, k1);

    // Reporting the same new key again succeeds but keeps the first row, so first_seen stays 100
    // and not 200.
    ASSERT_TRUE(s.record_key_change(ann, k1, k2, 100));
    ASSERT_TRUE(s.record_key_change(ann, k1, k2, 200));
    auto waiting = s.waiting_key_changes().value();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0], (store::KeyChange{ann, "ann.1", k1, k2, 100, store::key_code(ann, k2)}));
    // Remember the row id, to tell a rewritten row from one that was deleted and inserted again.
    auto id = d.conn().query_int("SELECT id FROM key_changes").value();

    // A third key rewrites the waiting row in place.
    ASSERT_TRUE(s.record_key_change(ann, k2, k3, 300));
    waiting = s.waiting_key_changes().value();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].old_key, k2);
    EXPECT_EQ(waiting[0].new_key, k3);
    EXPECT_EQ(waiting[0].first_seen, 300);
    EXPECT_EQ(d.conn().query_int("SELECT id FROM key_changes").value(), id);

    // A second mark for the same device replaces the first, so two devices are listed after three
    // calls.
    ASSERT_TRUE(s.mark_unaccepted_device(ann + "/phone", ann, k2));
    ASSERT_TRUE(s.mark_unaccepted_device(ann + "/phone", ann, k3));
    ASSERT_TRUE(s.mark_unaccepted_device(bob + "/pc", bob, k4));
    EXPECT_EQ(s.unaccepted_devices().value(), (std::vector<std::pair<std::string, std::string>>{
                                                  {ann + "/phone", ann}, {bob + "/pc", bob}}));

    // Accepting the key the user compared, while a newer one waits: refused, nothing written.
    EXPECT_EQ(s.accept_key_change_pin(ann, k2, 400).error(),
              StoreError::refused("ann.1's key changed again; compare the new code"));
    EXPECT_EQ(s.waiting_key_changes().value().size(), 1u);
    EXPECT_EQ(*d.conn().query_int("SELECT count(*) FROM unaccepted_devices"), 2);

    // What the new devices sent before the acceptance was noted as refused; those notes go with
    // the acceptance, other notes stay.
    ASSERT_TRUE(d.conn().exec("PRAGMA foreign_keys = OFF;")); // no room needed for the notes
    // The first reason is the refusal text with Ann's nickname in it, the second has nothing to do
    // with her key. Accepting must delete seq 1 and leave seq 2.
    ASSERT_TRUE(d.conn().run(
        "INSERT INTO unreadable (room, seq, reason, at) VALUES ('r1', 1, ?1, 1), ('r1', 2, ?2, 1)",
        std::string("ann.1's new account key is not accepted on this device yet"),
        std::string("not a room message")));

    // One acceptance changes several tables: the pin gets k3 with first_seen 500, the change gets
    // accepted_at, and Ann's device mark goes while Bob's stays. The change then counts as an
    // unfinished take-back.
    ASSERT_TRUE(s.accept_key_change_pin(ann, k3, 500));
    EXPECT_EQ(d.conn().query_text("SELECT group_concat(seq) FROM unreadable").value(),
              std::optional<std::string>("2"));
    EXPECT_TRUE(s.waiting_key_changes().value().empty());
    EXPECT_EQ(rooms::person_account_key_in(d.conn(), ann).value(), k3);
    EXPECT_EQ(
        d.conn().query_int("SELECT first_seen FROM person_keys WHERE person = ?1", ann).value(),
        500);
    EXPECT_EQ(d.conn().query_int("SELECT accepted_at FROM key_changes").value(), 500);
    EXPECT_EQ(s.unaccepted_devices().value().size(), 1u);
    EXPECT_EQ(people_of(s.unfinished_take_backs().value()), std::vector<std::string>{ann});
    EXPECT_EQ(s.key_change_by_new_key(k3).value()->person, ann);

    // Accepting again changes nothing; a key never reported is refused.
    ASSERT_TRUE(s.accept_key_change_pin(ann, k3, 600));
    EXPECT_EQ(d.conn().query_int("SELECT accepted_at FROM key_changes").value(), 500);
    // The refusal names a person by nickname where the pin has one. Bob was pinned without one, so
    // his message carries his id.
    EXPECT_EQ(s.accept_key_change_pin(ann, k4, 600).error(),
              StoreError::refused("no key change is waiting for ann.1"));
    EXPECT_EQ(s.accept_key_change_pin(bob, k4, 600).error(),
              StoreError::refused("no key change is waiting for " + bob));

    // Finishing twice is allowed and the first time stands, so a repeated call cannot move
    // taken_back_at from 500 to 900. A finished change is no longer found by its new key.
    ASSERT_TRUE(s.finish_key_change_take_back(ann, k3, 500));
    ASSERT_TRUE(s.finish_key_change_take_back(ann, k3, 900));
    EXPECT_EQ(d.conn().query_int("SELECT taken_back_at FROM key_changes").value(), 500);
    EXPECT_TRUE(s.unfinished_take_backs().value().empty());
    EXPECT_EQ(s.key_change_by_new_key(k3).value(), std::nullopt);
}

// Nothing is pinned for Ann here, so there is no row for the accepted key to replace. The error
// must leave both the waiting change and the device mark as they were.
TEST(KeyChanges, AcceptWithoutPinRollsBack) {
    Device d;
    ASSERT_TRUE(d.store.record_key_change(ann, k1, k2, 1));
    ASSERT_TRUE(d.store.mark_unaccepted_device(ann + "/x", ann, k2));
    EXPECT_EQ(d.store.accept_key_change_pin(ann, k2, 5).error(),
              StoreError::db("no account key for " + ann +
                             " is pinned; the accepted key cannot replace it"));
    EXPECT_EQ(d.store.waiting_key_changes().value().size(), 1u);
    EXPECT_EQ(d.count("unaccepted_devices"), 1);
}

TEST(KeyChanges, ImportedAndRepinned) {
    Device d;
    auto &c = d.conn();
    d.pin(ann, k2);
    // The last argument tells whether the take-back is already done. A repeat for the same person
    // and key adds no row and does not finish the open one, even with true.
    ASSERT_TRUE(store::record_accepted_key_change_in(c, ann, k1, k2, 10, false));
    ASSERT_TRUE(store::record_accepted_key_change_in(c, ann, k1, k2, 20, true));
    EXPECT_EQ(d.count("key_changes"), 1);
    EXPECT_EQ(people_of(d.store.unfinished_take_backs().value()), std::vector<std::string>{ann});
    // For a change not yet known, true stores the given time as taken_back_at too, so Bob is left
    // out of the unfinished list.
    ASSERT_TRUE(store::record_accepted_key_change_in(c, bob, k1, k3, 30, true));
    EXPECT_EQ(c.query_int("SELECT taken_back_at FROM key_changes WHERE person = ?1", bob).value(),
              30);

    // Ann has since been pinned to yet another key: no longer listed, still found by key.
    ASSERT_TRUE(c.run("UPDATE person_keys SET account_key = ?1", k4));
    EXPECT_TRUE(d.store.unfinished_take_backs().value().empty());
    auto found = d.store.key_change_by_new_key(k2).value();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->nickname, std::nullopt);
    // A person without a pinned row is still listed while waiting.
    ASSERT_TRUE(d.store.record_key_change("zed", k1, k2, 7));
    EXPECT_EQ(people_of(d.store.waiting_key_changes().value()), std::vector<std::string>{"zed"});
    // A damaged row fails the read.
    ASSERT_TRUE(c.run("UPDATE key_changes SET new_key = 'text' WHERE person = 'zed'"));
    EXPECT_FALSE(d.store.waiting_key_changes());
}

TEST(AccountRecords, StartOverResetCheckAndOwnCode) {
    // begin_start_over takes no time argument and reads the wall clock, so the clock is fixed to
    // make the stored time predictable.
    wallclock::set_clock_for_tests([] { return 1234; });
    Device d;
    auto &s = d.store;
    EXPECT_EQ(s.key_reset_check().value(), 0);
    ASSERT_TRUE(s.set_key_reset_check(5));
    ASSERT_TRUE(s.set_key_reset_check(9));
    EXPECT_EQ(s.key_reset_check().value(), 9);

    // The two missing parts have separate errors, and the identity is checked before the account
    // key.
    EXPECT_EQ(s.own_key_code().error(),
              StoreError::db("this store has no identity yet; there is no key code to show"));
    // The identity is a device name; the key code uses the part before the slash, as the
    // comparison with key_code(ann, pub) shows.
    ASSERT_TRUE(
        d.conn().run("INSERT INTO own_identity (id, identity, signature_key) VALUES (1, ?1, x'00')",
                     ann + "/laptop"));
    EXPECT_EQ(s.own_key_code().error(),
              StoreError::db("this store has no account key; there is no key code to show"));

    EXPECT_FALSE(s.start_over_pending().value());
    auto pub = s.begin_start_over().value();
    EXPECT_EQ(pub.size(), 32u);
    EXPECT_TRUE(s.start_over_pending().value());
    EXPECT_EQ(d.conn().query_int("SELECT at FROM start_over").value(), 1234);
    EXPECT_EQ(s.own_key_code().value(), store::key_code(ann, pub));
    // The stored form signs: a setting sealed with it opens again.
    auto sealed = s.seal_person_data(json::Sorted("x")).value();
    EXPECT_EQ(s.open_person_data(sealed).value(), json::Sorted("x"));

    // The existing key is kept, since replacing it would lose the key just made.
    EXPECT_EQ(
        s.begin_start_over().error(),
        StoreError::db("this store already has an account key; a start-over cannot replace it"));
    ASSERT_TRUE(s.start_over_finished());
    ASSERT_TRUE(s.start_over_finished());
    EXPECT_FALSE(s.start_over_pending().value());

    // A start-over mark left from before makes the whole write fail.
    Device e;
    ASSERT_TRUE(e.conn().run("INSERT INTO start_over (id, at) VALUES (1, 1)"));
    EXPECT_FALSE(e.store.begin_start_over());
    // The new key must not stay behind when the mark cannot be written.
    EXPECT_EQ(e.count("account_key"), 0);
    wallclock::set_clock_for_tests({});
}

} // namespace
