/*
 * Checks signed display-name records from the making of one to its storage, refusal or forwarding.
 * A record is JSON text with a hex signature, and it is tested for form, room, name, time, signer
 * and signature before it reaches the profiles table, where the newest time wins. apply_one judges
 * a single record and returns the outcome, while apply_records_in and apply_snapshot_record also
 * count the results and store a note for each refusal. The Rooms fixture provides three devices of
 * two people under a fixed clock, with keys numbered by a small integer so that a test can sign as
 * anyone.
 */
#include "core/store/profile.h"
#include "core/store/profiles.h"
#include "core/store/store.h"
#include "core/store/wallclock.h"
#include "core/testing/people_fixture.h"

#include "crypto/encoding.h"

#include <gtest/gtest.h>

namespace {

using account_fixture::key_text;
using account_fixture::public_key;
using people_fixture::ann;
using people_fixture::bob;
using people_fixture::Device;
using profile::Outcome;
using store::StoreError;

const std::string carol = "cccccccccccccccccccccccccccccccc";
// Milliseconds since 1970. The limit for records dated ahead is one day, 86'400'000 in this unit.
constexpr std::int64_t now = 1'700'000'000'000;

// Names are trimmed of Unicode spaces too, here U+3000 and U+00A0. A trailing newline is not
// trimmed away but refused, as is U+0085, which is also a control character.
TEST(DisplayNames, CheckName) {
    struct Case {
        std::string in, out, error;
    };
    const Case cases[] = {
        {"  Ann  ", "Ann", ""},
        {"\u3000Ann\u00A0", "Ann", ""},
        {"Ann\n", "", "a display name must not hold control characters"},
        {"A\u0085", "", "a display name must not hold control characters"},
        {"   ", "", "a display name must not be empty"},
        {"", "", "a display name must not be empty"},
    };
    for (const auto &c : cases) {
        auto r = profile::check_name(c.in);
        // An empty error marks a case that must succeed, so that out is compared instead.
        if (c.error.empty())
            EXPECT_EQ(r.value(), c.out) << c.in;
        else
            EXPECT_EQ(r.error(), c.error) << c.in;
    }
    // The limit counts characters and not bytes: the letter takes two bytes in UTF-8, so 64 of
    // them are 128 bytes and still pass.
    std::string greek64, greek65;
    for (int i = 0; i < 64; ++i)
        greek64 += "\u03A9";
    greek65 = greek64 + "\u03A9";
    EXPECT_TRUE(profile::check_name(greek64));
    EXPECT_EQ(profile::check_name(greek65).error(), "a display name must be at most 64 characters");
}

TEST(DisplayNames, MakeRecord) {
    auto pair = settings::key_pair(key_text(1)).value();
    auto rec = profile::make_record(pair, ann, "r1", " Ann \"A\" ", 42).value();
    // The text has its keys in sorted order, the name trimmed and its quotes escaped. The
    // signature covers this exact text, so a change in the layout would change what is signed.
    EXPECT_EQ(rec.record, R"({"at":42,"name":"Ann \"A\"","person":")" + ann + R"(","room":"r1"})");
    // An Ed25519 signature has 64 bytes, which makes 128 hex digits.
    EXPECT_EQ(rec.sig.size(), 128u);
    EXPECT_TRUE(profile::verify(public_key(1), rec.record, profile::hex_decode(rec.sig).value()));
    EXPECT_FALSE(profile::verify(public_key(2), rec.record, profile::hex_decode(rec.sig).value()));
    EXPECT_EQ(profile::make_record(pair, ann, "r1", "", 1).error(),
              StoreError::refused("a display name must not be empty"));
    // Person and room are checked as message fields, and a bad one comes back as a refusal before
    // there is any record to send.
    EXPECT_EQ(profile::make_record(pair, "", "r1", "A", 1).error(),
              StoreError::refused("invalid message: person: must not be empty"));
    EXPECT_EQ(
        profile::make_record(pair, ann, "r 1", "A", 1).error(),
        StoreError::refused("invalid message: room: may only hold letters, digits, '-' and '_'"));
}

// A record is stored when its time is greater than the stored one: after 10, another 10 and a 9
// return false and 11 returns true. On equal times the first to arrive stays.
TEST(ProfileRows, NewestWinsAndNamesFallBack) {
    Device d;
    auto &c = d.conn();
    EXPECT_TRUE(store::apply_profile_record(c, "r", ann, "A1", 10, "rec1", "sig1").value());
    EXPECT_FALSE(store::apply_profile_record(c, "r", ann, "A2", 10, "rec2", "sig2").value());
    EXPECT_FALSE(store::apply_profile_record(c, "r", ann, "A0", 9, "rec0", "sig0").value());
    auto rowid = c.query_int("SELECT rowid FROM profiles").value();
    EXPECT_TRUE(store::apply_profile_record(c, "r", ann, "A3", 11, "rec3", "sig3").value());
    // The same rowid shows that the newer record updates the row in place.
    EXPECT_EQ(c.query_int("SELECT rowid FROM profiles").value(), rowid);
    EXPECT_EQ(d.store.profile_records("r").value(),
              (std::vector<store::ProfileRow>{{ann, "A3", 11, "rec3", "sig3"}}));
    EXPECT_EQ(d.store.display_name("r", ann).value(), "A3");
    EXPECT_EQ(d.store.display_name("r", bob).value(), std::nullopt);

    d.pin(bob, public_key(2), "bob.1");
    d.pin(carol, public_key(3));
    // An empty stored name counts as no name. The lookup goes from the profile to the pinned
    // nickname and then to nothing, so Carol has no name until she gets a nickname below.
    EXPECT_TRUE(store::apply_profile_record(c, "r", carol, "", 1, "x", "y").value());
    EXPECT_EQ(store::person_name_in(c, "r", ann).value(), "A3");
    EXPECT_EQ(store::person_name_in(c, "r", bob).value(), "bob.1");
    EXPECT_EQ(store::person_name_in(c, "r", carol).value(), std::nullopt);
    ASSERT_TRUE(c.run("UPDATE person_keys SET nickname = 'carol.2' WHERE person = ?1", carol));
    EXPECT_EQ(store::person_name_in(c, "r", carol).value(), "carol.2");
    EXPECT_EQ(store::person_name_in(c, "other", "nobody").value(), std::nullopt);
}

// Ann's laptop and phone share her account key; Bob's computer has pinned Ann's key.
struct Rooms : ::testing::Test {
    Device laptop, phone, bobs;
    void SetUp() override {
        // The store and the tests must agree on the time, because own records and the checks
        // against a day ahead depend on it.
        wallclock::set_clock_for_tests([] { return now; });
        laptop.set_up(ann + "/laptop", key_text(1), public_key(1));
        // The phone holds the key exported from the laptop, as device linking carries it.
        auto exported = laptop.store.export_account_key().value();
        phone.set_up(ann + "/phone", std::vector<std::uint8_t>(exported.begin(), exported.end()),
                     public_key(1));
        bobs.set_up(bob + "/pc", key_text(2), public_key(2));
        bobs.pin(ann, public_key(1));
    }
    // The clock is set through a free function and not held by the fixture, so it is cleared after
    // each test.
    void TearDown() override { wallclock::set_clock_for_tests({}); }

    // Signs any text, even a malformed one, so that a refusal in the table below comes from the
    // content and not from a bad signature. The prefix goes into the signed bytes but not into the
    // record's text.
    static message::ProfileRecord signed_by(std::uint8_t key, const std::string &text) {
        auto pair = settings::key_pair(key_text(key)).value();
        std::vector<std::uint8_t> msg;
        for (char ch : std::string("quendal profile v1:") + text)
            msg.push_back(ch);
        return {text, encoding::hex(crypto::ed25519_sign(pair.seed, msg).value())};
    }
    // Builds the JSON by hand to control every byte. The name is padded with spaces, so a stored
    // "Ann" proves that the name was trimmed on receipt; extra is put after the room, inside the
    // object.
    static std::string text(const std::string &person, const std::string &room, std::int64_t at,
                            const std::string &extra = "") {
        return R"({"at":)" + std::to_string(at) + R"(,"name":" Ann ","person":")" + person +
               R"(","room":")" + room + "\"" + extra + "}";
    }
};

TEST_F(Rooms, OwnRecordAppliesOnTheOtherDeviceAndOnAnotherAccount) {
    // The record is made on the laptop and carried to the other devices by hand, as a message
    // would do it.
    auto rec = laptop.store.make_own_profile_record("r1", "Ann").value();
    auto nobody = [](std::string_view) { return false; };
    // The phone is Ann's own person: applied without the member test.
    EXPECT_EQ(
        profile::apply_records_in(phone.conn(), "r1", std::span(&rec, 1), nobody, now).value(),
        (profile::Counts{1, 0}));
    EXPECT_EQ(phone.store.display_name("r1", ann).value(), "Ann");
    auto member = [](std::string_view p) { return p == ann; };
    EXPECT_EQ(profile::apply_records_in(bobs.conn(), "r1", std::span(&rec, 1), member, now).value(),
              (profile::Counts{1, 0}));
    // The same record again is not newer, so it is neither applied nor refused and both counts
    // stay zero.
    EXPECT_EQ(profile::apply_records_in(bobs.conn(), "r1", std::span(&rec, 1), member, now).value(),
              (profile::Counts{0, 0}));
    // The text is kept byte for byte, since the signature has to verify again when the record is
    // passed on.
    EXPECT_EQ(bobs.store.profile_records("r1").value().at(0).record, rec.record);
    EXPECT_EQ(bobs.store.forwardable_profile_records("r1").value().size(), 1u);
    EXPECT_EQ(laptop.store.make_own_profile_record("r1", " ").error(),
              StoreError::refused("a display name must not be empty"));
}

TEST_F(Rooms, ReceivedRecordsRefusedWithTheirReason) {
    // Says yes for Ann alone. Carol and Bob have to get in by another rule: she has a message in
    // the room, and he is this device's own person.
    auto member = [](std::string_view p) { return p == ann; };
    bobs.pin(carol, public_key(3));
    message_rows::add_room(bobs.conn(), "r1");
    // The sender is a device of Carol's; its person part is what counts her as having been in the
    // room.
    message_rows::add_message(bobs.conn(), "m1", "r1", carol + "/phone", 1, "hi");
    auto good = signed_by(1, text(ann, "r1", now));
    auto flipped = good;
    // Swaps one hex digit for another, so the signature still decodes but no longer verifies.
    flipped.sig[5] = flipped.sig[5] == '0' ? '1' : '0';
    auto upper = good;
    for (char &ch : upper.sig)
        ch = static_cast<char>(std::toupper(ch));
    const std::string dave = "dddddddddddddddddddddddddddddddd";
    struct Case {
        const char *what;
        message::ProfileRecord record;
        Outcome outcome;
    };
    auto refused = [](std::string r) { return Outcome{Outcome::Kind::Refused, std::move(r)}; };
    const Outcome applied{Outcome::Kind::Applied, {}};
    // The order matters further down, where the same records are sent as one message and the notes
    // are looked up by position. Each refusal also fixes which check speaks first: the broken JSON
    // carries a signature that does not match it, yet the reason is the JSON. The huge time is
    // 2^63, one more than a signed 64-bit integer can hold.
    const Case cases[] = {
        {"not JSON", {"{", good.sig}, refused("the display-name record is not JSON")},
        {"array", {"[]", good.sig}, refused("the display-name record has no person")},
        {"no room", signed_by(1, R"({"at":1,"name":"A","person":")" + ann + "\"}"),
         refused("the display-name record has no room")},
        {"float time",
         signed_by(1, R"({"at":1.5,"name":"A","person":")" + ann + R"(","room":"r1"})"),
         refused("the display-name record has no time")},
        {"huge time",
         signed_by(1, R"({"at":9223372036854775808,"name":"A","person":")" + ann +
                          R"(","room":"r1"})"),
         refused("the display-name record has no time")},
        {"bad person", signed_by(1, text("a/b", "r1", 1)),
         refused("the display-name record's person is not an account id")},
        {"another room", signed_by(1, text(ann, "r2", 1)),
         refused("the display-name record is for another room (r2)")},
        {"bad name", signed_by(1, R"({"at":1,"name":"A\n","person":")" + ann + R"(","room":"r1"})"),
         refused("a display name must not hold control characters")},
        {"before 1970", signed_by(1, text(ann, "r1", -1)),
         refused("the display-name record has a time before 1970")},
        {"a day and 1 ms ahead", signed_by(1, text(ann, "r1", now + 86'400'001)),
         refused("the display-name record is dated more than a day ahead")},
        {"unpinned signer", signed_by(4, text(dave, "r1", 1)),
         refused("no account key is pinned for " + dave)},
        {"signature not hex",
         {good.record, "xyz"},
         refused("the display-name record's signature is not hex")},
        {"flipped signature", flipped,
         refused("the display-name record's signature is not " + ann + "'s account key")},
        {"signed by another key", signed_by(2, text(ann, "r1", 5)),
         refused("the display-name record's signature is not " + ann + "'s account key")},
        {"never in the room", signed_by(2, text(bob, "r1", 5)), applied}, // own person
        {"good, upper-case hex", upper, applied},
        {"carol wrote in the room", signed_by(3, text(carol, "r1", 5, R"(,"extra":[1])")), applied},
    };
    std::vector<message::ProfileRecord> records;
    for (const auto &c : cases) {
        // The person who owns the device is passed in here; apply_records_in takes no such
        // argument and finds it through the connection.
        auto got = profile::apply_one(bobs.conn(), "r1", c.record, member, bob, now).value();
        EXPECT_EQ(got, c.outcome) << c.what;
        records.push_back(c.record);
    }
    EXPECT_EQ(bobs.store.display_name("r1", carol).value(), "Ann");
    // An unknown member such as "extra" does not spoil a record and stays in the stored text,
    // because dropping it would break the signature.
    EXPECT_EQ(bobs.store.profile_records("r1").value().at(2).record,
              text(carol, "r1", 5, R"(,"extra":[1])"));

    // A person who was never in the room; a record dated exactly a day ahead.
    auto eve_key_owner = signed_by(1, text(ann, "r9", now + 86'400'000));
    auto none = [](std::string_view) { return false; };
    EXPECT_EQ(profile::apply_one(bobs.conn(), "r9", eve_key_owner, none, bob, now).value(),
              refused(ann + " was never in room r9"));
    EXPECT_EQ(profile::apply_one(bobs.conn(), "r9", eve_key_owner, member, bob, now).value(),
              applied);

    // The same records as one message, a little later, on a device that has not pinned Carol:
    // refusals become notes, with "unknown" for non-JSON; the record a day ahead now fits and
    // the upper-case one after it is not newer.
    Device fresh;
    fresh.set_up(bob + "/pc", key_text(2), public_key(2));
    fresh.pin(ann, public_key(1));
    // Of the 17 records, two are applied: the one dated now + 86'400'001, which is within a day of
    // now + 7, and Bob's own. The upper-case one is older than the first of these and counts
    // nowhere. The other 14 are refused, now including Carol's.
    auto counts = profile::apply_records_in(fresh.conn(), "r1", records, member, now + 7).value();
    EXPECT_EQ(counts, (profile::Counts{2, 14}));
    auto notes = fresh.store.profile_notes("r1").value();
    ASSERT_EQ(notes.size(), 14u);
    EXPECT_EQ(notes[0],
              (store::ProfileNote{"unknown", "the display-name record is not JSON", now + 7}));
    EXPECT_EQ(notes[1].person, "unknown");
    // The first nine records are all refused and the tenth is applied, so the tenth note belongs
    // to the eleventh record, Dave's.
    EXPECT_EQ(notes[9],
              (store::ProfileNote{dave, "no account key is pinned for " + dave, now + 7}));
    EXPECT_EQ(notes.back(),
              (store::ProfileNote{carol, "no account key is pinned for " + carol, now + 7}));
}

// After a start-over the store keeps the key the account had before: this person's own records
// signed with it are taken in, nobody else's, and nothing signed with a third key.
TEST_F(Rooms, OwnRecordsOfTheKeyBeforeAStartOverAreTakenIn) {
    const auto applied = Outcome{Outcome::Kind::Applied, {}};
    auto member = [](std::string_view) { return true; };
    // Signed with key 5, while this device's account key is key 2, so it is refused until the
    // former key is stored.
    const auto before = signed_by(5, text(bob, "r1", 5));
    EXPECT_EQ(profile::apply_one(bobs.conn(), "r1", before, member, bob, now).value(),
              (Outcome{Outcome::Kind::Refused,
                       "the display-name record's signature is not " + bob + "'s account key"}));
    // The former key is kept as a local setting in hex, and former_key_in returns it as bytes.
    ASSERT_TRUE(bobs.store.set_local_setting(profile::former_key_setting,
                                             ::json::Sorted(encoding::hex(public_key(5)))));
    EXPECT_EQ(profile::former_key_in(bobs.conn()).value(), public_key(5));
    EXPECT_EQ(profile::apply_one(bobs.conn(), "r1", before, member, bob, now).value(), applied);
    EXPECT_EQ(bobs.store.display_name("r1", bob).value(), "Ann");
    // Key 5 is Bob's former key, so it must not vouch for a record that names Ann.
    EXPECT_EQ(
        profile::apply_one(bobs.conn(), "r1", signed_by(5, text(ann, "r1", 5)), member, bob, now)
            .value(),
        (Outcome{Outcome::Kind::Refused,
                 "the display-name record's signature is not " + ann + "'s account key"}));
    EXPECT_EQ(
        profile::apply_one(bobs.conn(), "r1", signed_by(6, text(bob, "r1", 6)), member, bob, now)
            .value(),
        (Outcome{Outcome::Kind::Refused,
                 "the display-name record's signature is not " + bob + "'s account key"}));
    // Such a record is not this account's any more: it is not passed on.
    EXPECT_TRUE(bobs.store.forwardable_profile_records("r1").value().empty());

    // Ann's record, held from before her key changed, comes again (passed on to her devices
    // taken back): nothing changes and nothing is noted.
    const auto anns = signed_by(1, text(ann, "r1", 7));
    EXPECT_EQ(profile::apply_one(bobs.conn(), "r1", anns, member, bob, now).value(), applied);
    // From here on her stored record no longer verifies against the pinned key. Because it equals
    // the stored one, it must count as already known and not as a bad signature.
    ASSERT_TRUE(bobs.conn().run("UPDATE person_keys SET account_key = ?1 WHERE person = ?2",
                                public_key(7), ann));
    EXPECT_EQ(
        profile::apply_records_in(bobs.conn(), "r1", std::span(&anns, 1), member, now).value(),
        (profile::Counts{0, 0}));
    // The refusals above came from apply_one, which returns its reason without storing a note, so
    // the list is still empty.
    EXPECT_TRUE(bobs.store.profile_notes("r1").value().empty());
}

// A snapshot line names a person beside the record, and the two must agree. On a mismatch the note
// goes to the person on the line, Carol, and no profile is stored.
TEST_F(Rooms, SnapshotRecordsAndForwarding) {
    auto rec = signed_by(1, text(ann, "r1", 5));
    EXPECT_EQ(
        profile::apply_snapshot_record(bobs.conn(), "r1", carol, rec.record, rec.sig, now).value(),
        (profile::Counts{0, 1}));
    EXPECT_EQ(bobs.store.profile_notes("r1").value(),
              (std::vector<store::ProfileNote>{
                  {carol, "the display-name line names " + carol + ", but its record names " + ann,
                   now}}));
    EXPECT_EQ(bobs.count("profiles"), 0);
    // No member test is passed for a snapshot, and Ann is taken in although this test gives her no
    // message in the room.
    EXPECT_EQ(
        profile::apply_snapshot_record(bobs.conn(), "r1", ann, rec.record, rec.sig, now).value(),
        (profile::Counts{1, 0}));
    EXPECT_EQ(
        profile::apply_snapshot_record(bobs.conn(), "r1", ann, rec.record, rec.sig, now).value(),
        (profile::Counts{0, 0}));

    auto own = bobs.store.make_own_profile_record("r1", "Bob").value();
    auto all = [](std::string_view) { return true; };
    ASSERT_EQ(profile::apply_one(bobs.conn(), "r1", own, all, bob, now).value().kind,
              Outcome::Kind::Applied);
    EXPECT_EQ(bobs.store.forwardable_profile_records("r1").value().size(), 2u);
    // Ann's key changes: her record is no longer forwarded; Bob's own still is.
    ASSERT_TRUE(bobs.conn().run("UPDATE person_keys SET account_key = ?1 WHERE person = ?2",
                                public_key(5), ann));
    auto kept = bobs.store.forwardable_profile_records("r1").value();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].person, bob);
    // The record names Ann, so it cannot be current for Carol, whatever its signature.
    EXPECT_FALSE(bobs.store.profile_record_current(carol, rec.record, rec.sig).value());
    // A signature that is not hex gives a plain false and not an error.
    EXPECT_FALSE(bobs.store.profile_record_current(bob, own.record, "zz").value());
}

} // namespace
