/*
 * Checks how the store takes in signed role records, decides which roles are in force and
 * remembers what went wrong, using a real database and a fixed clock. Records form a chain in
 * which each one names the hash of the text before it; tests hand chains, stated heads and
 * role-holder claims to the store, then read back roles, failures and rows. The fixtures build on
 * one another: an open store, then a room with three linked records, then a device that was added
 * by someone else and must wait for that person's statement. A map of members stands in for the
 * group, and it has to agree with the member generations in the database, since both decide who
 * holds a role. Many tests edit rows with SQL between calls to reach a state or to see whether a
 * call writes again.
 */
#include "core/store/store.h"
#include "core/store/wallclock.h"
#include "core/testing/account_fixture.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using role_record::Effective;
using role_record::Record;
using role_record::RoomRecord;
using role_record::SignedRecord;
using store::Roles;
using store::StoreError;

// People are 32 equal letters, so they sort in the order A, B, C, D and can be pasted into SQL
// text without escaping.
const std::string A(32, 'a'), B(32, 'b'), C(32, 'c'), D(32, 'd');
constexpr std::int64_t now_ms = 1'700'000'000'000;

// The first letter is the whole source of a person's key: A gives the byte 97, repeated 32 times
// as the seed. Two people starting with the same letter would share a key.
std::uint8_t fill_of(const std::string &person) {
    return static_cast<std::uint8_t>(person[0]);
}

crypto::Ed25519KeyPair key_of(const std::string &person) {
    return *crypto::ed25519_from_seed(std::vector<std::uint8_t>(32, fill_of(person)));
}

// Signs with the key of the person named in the record's "by", so a record made here carries a
// matching signature. A test that needs a bad one has to alter the signature afterwards.
SignedRecord sign(const Record &r) {
    auto s = role_record::sign_with(key_of(r.by()), r);
    EXPECT_TRUE(s) << s.error();
    return *s;
}

// A real store with a fixed clock and a stand-in member list.
class RolesStore : public ::testing::Test {
protected:
    // The clock is set before the store opens, so times noted by the store can be compared with
    // now_ms exactly.
    void SetUp() override {
        wallclock::set_clock_for_tests([] { return now_ms; });
        auto s = store::Store::open(dir / "store.db", test_support::key(), false);
        ASSERT_TRUE(s) << s.error().message();
        st.emplace(std::move(*s));
    }
    void TearDown() override { wallclock::set_clock_for_tests({}); }

    db::Connection &conn() { return st->conn(); }
    void sql(const std::string &text) { ASSERT_TRUE(conn().exec(text)) << text; }
    // The one bound value is used twice, as the room's id and as its name.
    void add_room(const std::string &room) {
        ASSERT_TRUE(conn().run("INSERT INTO rooms (id, name) VALUES (?1, ?1)", room));
    }
    // Stores the public half of the key that sign uses for this person. Without this row, a record
    // signed by that person above the trusted head cannot be checked.
    void pin(const std::string &person) {
        ASSERT_TRUE(conn().run("INSERT INTO person_keys (person, account_key, first_seen) "
                               "VALUES (?1, ?2, 0)",
                               person, key_of(person).public_key));
    }
    // A membership change as the room code reports it after a merged commit.
    void members_now(const std::string &room, std::vector<std::string> after) {
        // A reference into the map, which starts as an empty list for a new room. The store must
        // be told first, while this still holds the old list: the difference between the two lists
        // is what it works from.
        auto &before = members[room];
        ASSERT_TRUE(store::note_membership_in(conn(), room, before, after));
        std::sort(after.begin(), after.end());
        before = after;
    }
    // No value means that the person has no generation row, which differs from generation 0.
    std::optional<std::int64_t> gen(const std::string &room, const std::string &person) {
        return *store::member_gen_in(conn(), room, person);
    }
    // No value means that the room has no roles at all. A value with nobody in it means that there
    // are roles but no present member holds one.
    std::optional<Effective> effective(const std::string &room) {
        auto e = st->effective_roles(room, members_of);
        EXPECT_TRUE(e) << e.error().message();
        return *e;
    }
    std::optional<std::int64_t> count(const std::string &query) { return *conn().query_int(query); }

    // Declared before the store, so it is destroyed after it: the database is closed while its
    // folder still exists.
    test_support::TempDir dir;
    std::optional<store::Store> st;
    std::map<std::string, std::vector<std::string>> members;
    store::MembersOf members_of =
        [this](std::string_view room) -> store::Result<std::vector<std::string>> {
        // A room that is not in the map has no members; it is not an error. Clearing the map
        // therefore acts like a device without the group.
        auto it = members.find(std::string(room));
        return it == members.end() ? std::vector<std::string>{} : it->second;
    };
};

// The first record of a room, signed by its owner. Its time is 10 seconds before now_ms and each
// following record adds one second, so the chains here stay in the past: the third stands at
// now_ms minus 8000.
RoomRecord room_roles(std::string owner, std::vector<std::string> admins) {
    RoomRecord r;
    r.room = "r";
    r.owner = std::move(owner);
    r.admins = std::move(admins);
    r.by = r.owner;
    r.at = now_ms - 10'000;
    return r;
}

// The next record after `prev`, signed by `by`, with `change` applied.
template <class F> SignedRecord next(const SignedRecord &prev, const std::string &by, F change) {
    RoomRecord r = *Record::parse(prev.text)->room_record();
    r.n += 1;
    // The link is the hash of the previous record's exact text, so even a change in its spacing
    // would break the chain.
    r.prev = role_record::sha256_hex(prev.text);
    r.by = by;
    r.at += 1000;
    // Runs after the number, link, signer and time are set, so a test may override any of them;
    // the signature is made last, over the final content.
    change(r);
    return sign(Record{r});
}

// ---- roles in force and member generations ----

TEST_F(RolesStore, StoredRolesReadBackAndDamageIsNamed) {
    // The admins are given as C, B on purpose: the stored text and the value read back must keep
    // that order and not sort it.
    Roles r{A, {C, B}, {D}, 600, true, role_record::AgentFiles::Never};
    ASSERT_TRUE(store::set_roles_at_gen_in(conn(), "r", r, 7, std::nullopt));
    auto back = *store::roles_in(conn(), "r");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->roles, r);
    EXPECT_EQ(back->at_seq, 7);
    EXPECT_EQ(*conn().query_text("SELECT admins FROM room_roles"), "[\"" + C + "\",\"" + B + "\"]");

    // Given as B, A but held as A, B, so both people's devices arrive at the same value whichever
    // way round the pair was named.
    auto dm = *Roles::private_chat(B, A);
    EXPECT_EQ(dm.admins, (std::vector{A, B}));
    EXPECT_EQ(Roles::private_chat(A, A).error(),
              StoreError::db("a private chat needs two different people"));
    ASSERT_TRUE(store::set_roles_at_gen_in(conn(), "dm", dm, 0, std::nullopt));
    // A private chat fills the ordinary columns with an empty owner, no admins and nulls; its two
    // people are kept in the column "private".
    EXPECT_EQ(*conn().query_int("SELECT count(*) FROM room_roles WHERE room = 'dm' AND owner = '' "
                                "AND admins = '[]' AND no_agents IS NULL AND agent_ceiling IS "
                                "NULL AND suspicious_off IS NULL AND agent_files IS NULL"),
              1);
    EXPECT_EQ((*store::roles_in(conn(), "dm"))->roles, dm);
    // Roles without an owner are treated as a private chat, so three admins here means three
    // people in a chat for two. The call is refused and leaves no row behind.
    Roles three;
    three.admins = {A, B, C};
    EXPECT_EQ(store::set_roles_at_gen_in(conn(), "x", three, 0, std::nullopt).error(),
              StoreError::db("private chat x needs exactly two people, not 3"));
    EXPECT_FALSE(*store::roles_in(conn(), "x"));

    EXPECT_EQ(dm.other_person(A), B);
    EXPECT_EQ(dm.other_person(B), A);
    EXPECT_EQ(dm.other_person(C), std::nullopt);
    // B is an admin here, but this is a room with an owner and not a private chat, so there is no
    // other person to name.
    EXPECT_EQ(r.other_person(B), std::nullopt);
    EXPECT_TRUE(r.may_bring_agents(C));  // admin on the no-agents list
    EXPECT_FALSE(r.may_bring_agents(D)); // member on it
    EXPECT_TRUE(dm.may_bring_agents(D));

    // A fragment of an SQL update that spoils one column, and how the resulting error must begin.
    struct Damage {
        std::string set, error;
    };
    const Damage damage[] = {
        {"agent_ceiling = 0",
         "room r stores an agent ceiling of 0, not null and not a whole number from 1 to 600"},
        {"agent_ceiling = 601",
         "room r stores an agent ceiling of 601, not null and not a whole number from 1 to 600"},
        {"agent_ceiling = -1",
         "room r stores an agent ceiling of -1, not null and not a whole number from 1 to 600"},
        {"agent_files = 'Review'",
         "room r stores an agents-files rule of \"Review\", not review, never or own"},
        {"admins = '[1]'", "the admins of room r are not stored as JSON: not a list of texts"},
        {"no_agents = '{'", "the no-agents list of room r is not stored as JSON: "},
        {"private = '[\"" + A + "\"]'", "private chat r does not store exactly two people"},
        {"private = '[\"" + A + "\",\"\"]'", "private chat r does not store exactly two people"},
    };
    for (const auto &d : damage) {
        // The good row is written again before each damage, so only one column is wrong at a time
        // and the error can be tied to it.
        ASSERT_TRUE(store::set_roles_at_gen_in(conn(), "r", r, 7, std::nullopt));
        sql("UPDATE room_roles SET " + d.set + " WHERE room = 'r'");
        auto bad = store::roles_in(conn(), "r");
        ASSERT_FALSE(bad) << d.set;
        EXPECT_EQ(bad.error().kind(), StoreError::Kind::Db);
        // Only the beginning is compared, because for some damage the parser's own words follow,
        // as for the no-agents list that is a lone brace.
        EXPECT_TRUE(bad.error().text().starts_with(d.error)) << bad.error().text();
    }
    ASSERT_TRUE(store::set_roles_at_gen_in(conn(), "r", r, 7, std::nullopt));
    // Not every odd value is an error: a flag of 2 reads as true, a missing agents-files rule
    // reads as Review, and a missing no-agents list reads as empty.
    sql("UPDATE room_roles SET suspicious_off = 2, agent_files = NULL, no_agents = NULL");
    auto loose = (*store::roles_in(conn(), "r"))->roles;
    EXPECT_TRUE(loose.suspicious_off);
    EXPECT_EQ(loose.agent_files, role_record::AgentFiles::Review);
    EXPECT_TRUE(loose.no_agents.empty());
    // Reading a private chat counts the entries but accepts the same person twice, although
    // private_chat refuses to make such a pair.
    sql("UPDATE room_roles SET private = '[\"" + A + "\",\"" + A + "\"]'");
    EXPECT_EQ((*store::roles_in(conn(), "r"))->roles.admins, (std::vector{A, A}));
}

TEST_F(RolesStore, AnAdminWhoLeftAndCameBackCountsOnlyAfterALaterRecord) {
    add_room("r");
    // A creates the room.
    ASSERT_TRUE(
        store::set_roles_at_gen_in(conn(), "r", Roles{A, {}, {}, {}, false, {}}, 0, std::nullopt));
    // The creator gets generation 0, so a record stamped with any generation counts for A.
    ASSERT_TRUE(store::seed_member_gen_in(conn(), "r", A));
    members["r"] = {A + "/laptop"};
    EXPECT_EQ(effective("r"), (Effective{{}, A}));

    // B joins with two devices and C with one, in one commit: one new generation for both.
    ASSERT_TRUE(conn().run("INSERT INTO room_member_gen (room, gen) VALUES ('r', 4)"));
    // The counter goes from 4 to 5 once for the whole change. Generations belong to people and not
    // to devices, so B's two devices share one.
    members_now("r", {A + "/laptop", B + "/one", B + "/two", C + "/one"});
    EXPECT_EQ(*store::member_gen_counter_in(conn(), "r"), 5);
    EXPECT_EQ(gen("r", B), 5);
    EXPECT_EQ(gen("r", C), 5);
    EXPECT_EQ(gen("r", A), 0);

    // Roles set before B arrived do not make B an admin; a record taken in after does.
    ASSERT_TRUE(store::set_roles_at_gen_in(conn(), "r", Roles{A, {B}, {}, {}, false, {}}, 3, 4));
    // The roles were stamped with generation 4 and B arrived with 5. An admin counts only if their
    // generation is not higher than the stamp.
    EXPECT_EQ(effective("r"), (Effective{{}, A}));
    ASSERT_TRUE(
        store::set_roles_at_gen_in(conn(), "r", Roles{A, {B}, {}, {}, false, {}}, 3, std::nullopt));
    // Without a given stamp the store uses the room's current counter, here 5. That equals B's
    // generation, and equal is enough.
    EXPECT_EQ(effective("r"), (Effective{{B}, A}));

    // One of B's devices leaves: B stays, with the same generation.
    members_now("r", {A + "/laptop", B + "/two", C + "/one"});
    EXPECT_EQ(gen("r", B), 5);
    EXPECT_EQ(effective("r"), (Effective{{B}, A}));

    // B leaves entirely: no generation, no role.
    members_now("r", {A + "/laptop", C + "/one"});
    EXPECT_EQ(gen("r", B), std::nullopt);
    EXPECT_EQ(effective("r"), (Effective{{}, A}));

    // B is added back: a newer generation than the stamp, so the old record does not count.
    members_now("r", {A + "/laptop", B + "/three", C + "/one"});
    EXPECT_EQ(gen("r", B), 6);
    // B is named as admin by the stored roles and is a member again, yet generation 6 is above the
    // stamp of 5.
    EXPECT_EQ(effective("r"), (Effective{{}, A}));
    // Applying the same roles at the same place changes nothing.
    ASSERT_TRUE(store::apply_roles_before_gen_in(conn(), "r", Roles{A, {B}, {}, {}, false, {}}, 3,
                                                 std::nullopt));
    // Position 3 is where these roles already stood, so the stamp stays 5. If reading the same
    // record again renewed the stamp, a returning admin would regain the role without a new
    // decision.
    EXPECT_EQ(effective("r"), (Effective{{}, A}));
    // A later record naming B again makes B an admin.
    ASSERT_TRUE(store::apply_roles_before_gen_in(conn(), "r", Roles{A, {B}, {}, {}, false, {}}, 9,
                                                 std::nullopt));
    // Position 9 is later than 3, so the roles are stamped anew with the counter, now 6, and B's
    // generation 6 passes.
    EXPECT_EQ(effective("r"), (Effective{{B}, A}));

    // A member without a generation row counts; a non-member never does.
    sql("DELETE FROM member_gen WHERE person = '" + C + "'");
    ASSERT_TRUE(
        store::set_roles_at_gen_in(conn(), "r", Roles{A, {C, D}, {}, {}, false, {}}, 10, 0));
    // D gets a generation that the stamp of 0 would allow, so the only thing that keeps D out is
    // not being in the member list.
    sql("INSERT INTO member_gen (room, person, gen) VALUES ('r', '" + D + "', 0)");
    EXPECT_EQ(effective("r"), (Effective{{C}, A}));

    // Without a group nobody is a member; without roles there is nothing.
    members.clear();
    // The roles are still stored, so the answer is a value with neither owner nor admins; the room
    // in the next check has no roles row and gives no value.
    EXPECT_EQ(effective("r"), Effective{});
    EXPECT_EQ(effective("none"), std::nullopt);
}

TEST_F(RolesStore, SeedingAndTheAcceptedGeneration) {
    ASSERT_TRUE(store::seed_member_gen_at_in(conn(), "r", A));
    // Seeding does not overwrite: the person already has generation 1, and this call, which would
    // give a new person 0, leaves it.
    ASSERT_TRUE(store::seed_member_gen_in(conn(), "r", A));
    EXPECT_EQ(gen("r", A), 1);
    // Brings the counter up to the highest generation a member has, here 1. Later joins count on
    // from it, so they end up above everyone already present.
    ASSERT_TRUE(store::raise_member_gen_counter_in(conn(), "r"));
    EXPECT_EQ(*store::member_gen_counter_in(conn(), "r"), 1);
    sql("UPDATE room_member_gen SET gen = 7");
    // With the counter at 7 and the highest member generation at 1, raising must not lower it.
    ASSERT_TRUE(store::raise_member_gen_counter_in(conn(), "r"));
    EXPECT_EQ(*store::member_gen_counter_in(conn(), "r"), 7);
    EXPECT_EQ(*store::member_gen_counter_in(conn(), "other"), 0);

    ASSERT_TRUE(store::note_role_good_in(conn(), "r", 2, "h2", 4));
    ASSERT_TRUE(store::note_role_good_in(conn(), "r", 1, "h1", 9)); // lower n: kept
    // The generation is given out only for the exact number and hash that were accepted. A
    // different hash, even by letter case, or the older number gets no value.
    EXPECT_EQ(*store::accepted_gen_in(conn(), "r", 2, "h2"), 4);
    EXPECT_EQ(*store::accepted_gen_in(conn(), "r", 2, "H2"), std::nullopt);
    EXPECT_EQ(*store::accepted_gen_in(conn(), "r", 1, "h1"), std::nullopt);
}

// ---- the stored chain ----

class Chain : public RolesStore {
protected:
    // The base set-up must run first, since everything here writes to the store it opens. All
    // three signers get a pinned key, so a failure in these tests is not an unknown key unless a
    // test deletes one.
    void SetUp() override {
        RolesStore::SetUp();
        add_room("r");
        pin(A);
        pin(B);
        pin(C);
        // A made the room; B and C joined later.
        ASSERT_TRUE(store::seed_member_gen_in(conn(), "r", A));
        // A is put in the map without members_now, because A's generation was seeded directly. The
        // next call then sees only B and C as new.
        members["r"] = {A + "/laptop"};
        members_now("r", {A + "/laptop", B + "/phone", C + "/phone"});
        r0 = sign(Record{room_roles(A, {})});
        r1 = next(r0, A, [](RoomRecord &r) { r.admins = {B}; });
        // B may sign this one because r1 made B an admin, and it touches only the settings, which
        // is all that an admin may change.
        r2 = next(r1, B, [](RoomRecord &r) { r.settings.agent_ceiling = 3; });
    }
    // The position says how far the room had been read when the answer arrived; tests pass their
    // own where the order of answers matters.
    store::Result<void> apply(std::vector<SignedRecord> records, std::int64_t at_seq = 10) {
        return st->apply_role_chain("r", records, at_seq);
    }
    std::optional<store::RoleFailure> failure() { return *st->role_failure("r"); }
    std::int64_t stored() { return *count("SELECT count(*) FROM role_records"); }
    std::int64_t at_of(const SignedRecord &r) { return Record::parse(r.text)->at(); }

    SignedRecord r0, r1, r2;
};

// Takes the first record alone and then the whole chain, as when a server repeats records already
// held. The stored ones are kept and only the new ones extend the chain.
TEST_F(Chain, AGoodChainDrivesTheRolesInForce) {
    ASSERT_TRUE(apply({r0}, 5));
    EXPECT_EQ(effective("r"), (Effective{{}, A}));
    ASSERT_TRUE(apply({r0, r1, r2}, 10));
    auto roles = **st->roles("r");
    EXPECT_EQ(roles.owner, A);
    EXPECT_EQ(roles.admins, (std::vector{B}));
    EXPECT_EQ(roles.agent_ceiling, 3);
    EXPECT_EQ(effective("r"), (Effective{{B}, A}));
    auto good = **store::role_good_in(conn(), "r");
    EXPECT_EQ(good.n, 2);
    EXPECT_EQ(good.hash, role_record::sha256_hex(r2.text));
    EXPECT_EQ(*count("SELECT count(*) FROM role_trusted WHERE room = 'r'"), 1);
    EXPECT_EQ(failure(), std::nullopt);

    auto head = **st->role_head("r");
    // The newest stored record and the trusted one must be the same here, since every record
    // passed.
    EXPECT_EQ(head.hash, good.hash);
    EXPECT_EQ(head.record.n(), 2u);

    // A second record for a stored number keeps the first.
    auto other = next(r1, A, [](RoomRecord &r) { r.settings.suspicious_off = true; });
    ASSERT_TRUE(apply({other}, 11));
    EXPECT_EQ(*conn().query_text("SELECT record FROM role_records WHERE n = 2"), r2.text);

    // An empty batch refreshes from what is stored.
    ASSERT_TRUE(apply({}, 12));
    EXPECT_EQ(failure(), std::nullopt);
}

// The same answer again changes nothing and may be skipped; rows changed since are seen.
TEST_F(Chain, TheSameAnswerAgainStillSeesRowsChangedSince) {
    // Several equal answers in a row give the store every chance to recognise the repeat before
    // rows are changed behind its back.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(apply({r0, r1, r2}, 10));
    EXPECT_EQ(stored(), 3);
    // If a repeat were recognised by its content alone, the next call would be skipped and the
    // missing record would stay missing.
    sql("DELETE FROM role_records WHERE n = 2; DELETE FROM role_trusted");
    ASSERT_TRUE(apply({r0, r1, r2}, 10));
    EXPECT_EQ(stored(), 3);
    EXPECT_EQ(*count("SELECT count(*) FROM role_trusted WHERE room = 'r'"), 1);
    // A failure noted meanwhile is cleared by the next good answer, the same as before.
    ASSERT_TRUE(apply({r0, r1, r2}, 10));
    sql("INSERT INTO role_failed (room, n, at) VALUES ('r', 1, 5)");
    ASSERT_TRUE(apply({r0, r1, r2}, 10));
    EXPECT_EQ(failure(), std::nullopt);
    // A later read position is an input of its own.
    ASSERT_TRUE(apply({r0, r1, r2}, 10));
    EXPECT_EQ((**store::roles_in(conn(), "r")).at_seq, 10);
    // The stored position is moved back while the answer stays the same, so the call has to
    // compare with the row and not only with the last input.
    sql("UPDATE room_roles SET at_seq = 3");
    ASSERT_TRUE(apply({r0, r1, r2}, 10));
    EXPECT_EQ((**store::roles_in(conn(), "r")).at_seq, 10);
    ASSERT_TRUE(apply({r0, r1, r2}, 10));
    // The records are equal but the position is later, so the answer must be handled and the
    // stored position must move to 15.
    ASSERT_TRUE(apply({r0, r1, r2}, 15));
    EXPECT_EQ((**store::roles_in(conn(), "r")).at_seq, 15);
}

TEST_F(Chain, ABadLinkCutsTheChainKeepsEarlierRolesAndIsNoted) {
    // The records taken in earlier must pass, and the first record of the batch is the one that
    // must fail. The reason is the exact text expected from the check.
    struct Case {
        const char *what;
        std::vector<SignedRecord> taken; // taken in earlier, one answer each
        std::vector<SignedRecord> batch;
        std::string reason;
        std::vector<std::string> admins_kept;
    };
    SignedRecord tampered = r1;
    // Replaces one hex digit with one that is sure to differ, so the signature keeps its length
    // and stays valid hex but no longer matches.
    tampered.sig[5] = tampered.sig[5] == '0' ? '1' : '0';
    SignedRecord admin_adds = next(r1, B, [](RoomRecord &r) { r.admins = {B, C}; });
    SignedRecord outsider = next(r1, C, [](RoomRecord &r) { r.settings.suspicious_off = true; });
    const Case cases[] = {
        {"tampered signature",
         {r0},
         {tampered, r2},
         "the role record's signature is not the signer's account key",
         {}},
        {"admin changes admins",
         {r0, r1},
         {admin_adds},
         "an admin may change the room's settings only",
         {B}},
        {"member signs",
         {r0, r1},
         {outsider},
         "the role record must be signed by the room's owner or an admin",
         {B}},
    };
    for (const auto &c : cases) {
        // Clears the chain and all that was derived from it. Pinned keys, members and generations
        // stay, since every case needs them.
        sql("DELETE FROM role_records; DELETE FROM role_failed; DELETE FROM role_good; "
            "DELETE FROM room_roles; DELETE FROM role_trusted");
        std::int64_t at_seq = 0;
        // Each record comes as an answer of its own at positions 1, 2 and so on, so the batch
        // under test arrives at the next higher one.
        for (const auto &rec : c.taken)
            ASSERT_TRUE(apply({rec}, ++at_seq)) << c.what;
        // Numbers start at 0, so the count of records taken in is also the number of the first one
        // in the batch: 1 for the tampered case and 2 for the others.
        const auto failed_n = static_cast<std::int64_t>(c.taken.size());
        const auto failed_at = at_of(c.batch[0]);

        // What the check says, before anything acts on it.
        for (const auto &rec : c.batch)
            ASSERT_TRUE(store::store_role_record_in(conn(), "r", rec));
        // The check only reports. The records are put in directly beforehand so that its findings
        // can be read before apply deletes what failed.
        auto check = *store::check_stored_chain_in(conn(), "r", now_ms);
        EXPECT_EQ(check.failure, c.reason) << c.what;
        EXPECT_EQ(check.failed_n, static_cast<std::uint64_t>(failed_n)) << c.what;
        EXPECT_EQ(check.failed_at, failed_at) << c.what;
        EXPECT_EQ(check.passed.size(), c.taken.size()) << c.what;

        ASSERT_TRUE(apply(c.batch, ++at_seq)) << c.what;
        // The failing record and those after it are removed: in the first case r2 is good in
        // itself but goes too, because the record it links to is gone, and one record stays.
        EXPECT_EQ(stored(), failed_n) << c.what;
        EXPECT_EQ(failure(), (store::RoleFailure{"", failed_n, failed_at})) << c.what;
        // The trusted head stays on the last record that passed: 0 in the first case and 1 in the
        // others.
        EXPECT_EQ((**store::role_good_in(conn(), "r")).n, failed_n - 1) << c.what;
        EXPECT_EQ(effective("r"), (Effective{c.admins_kept, A})) << c.what;
    }

    // A good chain arriving later clears the failure.
    ASSERT_TRUE(apply({r2}));
    // The last case left r0 and r1 stored and its bad record removed, so r2 fits straight onto
    // them as number 2.
    EXPECT_EQ(failure(), std::nullopt);
    EXPECT_EQ(stored(), 3);
}

TEST_F(Chain, HolderConditionAndTrustedHead) {
    // B, the admin who signs record 2, leaves before it is taken in.
    ASSERT_TRUE(apply({r0, r1}));
    // B loses the generation row here. The signature on r2 is still right and B is still an admin
    // by r1, so what fails is the rule that the signer is a member.
    members_now("r", {A + "/laptop", C + "/phone"});
    // Stored without apply, which would have deleted the record on failure and left nothing for
    // the next checks.
    for (const auto &rec : {r2})
        ASSERT_TRUE(store::store_role_record_in(conn(), "r", rec));
    auto check = *store::check_stored_chain_in(conn(), "r", now_ms);
    EXPECT_EQ(check.failure,
              "the role record is not signed by a role holder who is still a member");
    // With no member generations at all the condition is skipped.
    sql("DELETE FROM member_gen");
    EXPECT_EQ((*store::check_stored_chain_in(conn(), "r", now_ms)).failure, std::nullopt);

    // Records up to the trusted head are taken on the chain alone; one numbered like the head
    // with another text is refused.
    sql("UPDATE role_records SET sig = '' WHERE n <= 1");
    // The trusted head is record 1, so the emptied signatures of records 0 and 1 are not looked
    // at; only r2 has its signature checked.
    EXPECT_EQ((*store::check_stored_chain_in(conn(), "r", now_ms)).failure, std::nullopt);
    sql("UPDATE role_good SET hash = '" + std::string(64, '0') + "'");
    check = *store::check_stored_chain_in(conn(), "r", now_ms);
    EXPECT_EQ(check.failure, "the role chain does not reach the head a member sent");
    // The failure is put on the number of the head itself, since that is where the stored text and
    // the expected hash part.
    EXPECT_EQ(check.failed_n, 1u);

    // No pinned key for the signer above the head.
    sql("DELETE FROM role_good; DELETE FROM person_keys WHERE person = '" + A + "'");
    // With the head gone, checking starts again at record 0, which A signed. Its signature is
    // empty as well, but the missing key is what gets reported.
    check = *store::check_stored_chain_in(conn(), "r", now_ms);
    EXPECT_EQ(check.failure, "no account key is known for the role record's signer");
    EXPECT_EQ(check.failed_n, 0u);
}

TEST_F(Chain, AnUnreadableRecordIsRefusedNotedAndSkipped) {
    // Used to fail the whole batch with Db, leaving the room's roles frozen.
    ASSERT_TRUE(apply({r0, {"{not json", "00"}, r1}));
    EXPECT_EQ(stored(), 2);
    // r1 links to r0 and not to the unreadable entry between them, so skipping that entry leaves
    // the chain whole and B becomes admin.
    EXPECT_EQ(effective("r"), (Effective{{B}, A}));
    // The unreadable record has no number or time of its own. It is noted as number 1, because one
    // good record stood before it, and with the current time.
    EXPECT_EQ(failure(), (store::RoleFailure{"", 1, now_ms}));

    // Given alone, a record that cannot be read returns the refusal to the caller, whereas a batch
    // notes it and carries on.
    auto one = store::store_role_record_in(conn(), "r", {"[]", ""});
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error(), StoreError::refused("room r received a role record that cannot be "
                                               "read: the role record is not a JSON object"));
}

TEST_F(Chain, ARecordOfAnotherRoomIsRefusedNotedAndSkipped) {
    // Used to fail the whole batch with Db, so a relay that kept sending it froze the roles.
    ASSERT_TRUE(apply({r0}, 5));
    EXPECT_EQ(effective("r"), (Effective{{}, A}));
    // A copy of r1 that keeps number 1 but names another room. The failure expected below has
    // number 2, since r0 and r1 came before it in the batch, so it is not the record's own number.
    RoomRecord elsewhere = *Record::parse(r1.text)->room_record();
    elsewhere.room = "s";
    // Signed again after the change, so the signature is right and the room is the only reason to
    // refuse it.
    const SignedRecord misplaced = sign(Record{elsewhere});

    ASSERT_TRUE(apply({r0, r1, misplaced, r2}, 10));
    EXPECT_EQ(stored(), 3);
    EXPECT_EQ(*count("SELECT count(*) FROM role_records WHERE record = '" + misplaced.text + "'"),
              0);
    auto roles = **st->roles("r");
    EXPECT_EQ(roles.admins, (std::vector{B}));
    EXPECT_EQ(roles.agent_ceiling, 3);
    EXPECT_EQ((**store::role_good_in(conn(), "r")).n, 2);
    // Noted where the refused record would have stood.
    EXPECT_EQ(failure(), (store::RoleFailure{"", 2, now_ms}));

    auto one = store::store_role_record_in(conn(), "r", misplaced);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error(), StoreError::refused("room r received a role record for room s"));
}

TEST_F(Chain, MarkingAMismatchAndShowingFailures) {
    ASSERT_TRUE(st->mark_role_mismatch("r"));
    EXPECT_EQ(failure(), (store::RoleFailure{"", 0, now_ms}));
    // An old time is written so that a second note would show: if it replaced the first, the time
    // would jump back to now_ms.
    sql("UPDATE role_failed SET at = 50");
    ASSERT_TRUE(st->mark_role_mismatch("r")); // the first failure is kept
    EXPECT_EQ(failure(), (store::RoleFailure{"", 0, 50}));
    // Holder failures are kept apart from chain failures. While both exist, the text stays that of
    // the chain failure, which is empty, and the time shown is 40.
    ASSERT_TRUE(store::note_holders_failure_in(conn(), "r", 40));
    EXPECT_EQ(failure(), (store::RoleFailure{"", 0, 40}));
    ASSERT_TRUE(store::clear_role_failure_in(conn(), "r"));
    // Clearing removes only the chain failure, so the holder failure beneath it appears with its
    // own text.
    EXPECT_EQ(failure(),
              (store::RoleFailure{
                  "the server and this device count the room's role holders differently", 0, 40}));
}

// ---- heads, statements and holders ----

class Newcomer : public Chain {
protected:
    // The chain set-up still provides the room, the pinned keys and the signed records; only the
    // membership is rebuilt. C is no longer a member, and D has no pinned key.
    void SetUp() override {
        Chain::SetUp();
        // This device (D's) was added by A: every member gets generation 1.
        members.clear();
        sql("DELETE FROM member_gen; DELETE FROM room_member_gen");
        members["r"] = {A + "/laptop", B + "/phone", D + "/new"};
        for (const auto &p : {A, B, D})
            ASSERT_TRUE(store::seed_member_gen_at_in(conn(), "r", p));
        // The member rows were written directly, so the counter has to be brought up to their
        // generation 1 by hand; anyone who joins later then gets a higher one.
        ASSERT_TRUE(store::raise_member_gen_counter_in(conn(), "r"));
        ASSERT_TRUE(conn().run(
            "INSERT INTO room_trust (room, confirmed, added_by) VALUES ('r', 0, ?1)", A));
    }
    // While this is true, records are stored but give the room no roles.
    bool awaiting() { return *store::newcomer_awaits_head_in(conn(), "r"); }
    // What an honest adder would state for r2: the roles in force and the key fingerprints of the
    // people who hold them.
    store::HeadStatement statement() {
        return {Effective{{B}, A},
                {{A, role_record::account_fingerprint(key_of(A).public_key)},
                 {B, role_record::account_fingerprint(key_of(B).public_key)}}};
    }
    // Does what receiving a statement does: notes the stated head and then refreshes the roles, in
    // that order, so that the refresh can act on it. Only the number and hash of the head are
    // passed on, so the device need not hold that record.
    store::Result<void> state(const std::string &sender, const SignedRecord &head,
                              const store::HeadStatement &s) {
        auto n = static_cast<std::int64_t>(Record::parse(head.text)->n());
        if (auto r = store::note_role_head_in(conn(), "r", sender, n,
                                              role_record::sha256_hex(head.text), 777, s);
            !r)
            return r;
        return store::refresh_roles_in(conn(), "r", 20, now_ms);
    }
};

TEST_F(Newcomer, JoinedThenHoldersThenTheAddersStatementThenTrusted) {
    EXPECT_TRUE(awaiting());
    ASSERT_TRUE(apply({r0, r1, r2}));
    EXPECT_TRUE(awaiting());
    // All three records are good and stored, yet no roles are given out, because nothing has
    // confirmed that this is the chain the adder sees.
    EXPECT_EQ(*st->roles("r"), std::nullopt);
    EXPECT_EQ(stored(), 3);

    // The relay's holders match the newest record: the named holders get generation 0.
    ASSERT_TRUE(st->seed_role_holders("r", Effective{{B}, A}, r2.text));
    // Lowered from 1 to 0, which makes the two holders count as present before the stated head. D
    // is not a holder and keeps 1.
    EXPECT_EQ(gen("r", A), 0);
    EXPECT_EQ(gen("r", B), 0);
    EXPECT_EQ(gen("r", D), 1);
    EXPECT_EQ(failure(), std::nullopt);

    // A statement from someone other than the adder is ignored.
    ASSERT_TRUE(state(B, r2, statement()));
    // The statement is correct in every part, but it comes from B, and only A is recorded as the
    // one who added this device.
    EXPECT_EQ(*store::role_confirm_in(conn(), "r"), std::nullopt);
    EXPECT_TRUE(awaiting());

    // The adder's statement: the chain reaches the stated head and the keys match.
    ASSERT_TRUE(state(A, r2, statement()));
    EXPECT_FALSE(awaiting());
    EXPECT_EQ(*count("SELECT count(*) FROM role_trusted"), 1);
    auto good = **store::role_good_in(conn(), "r");
    EXPECT_EQ(good.n, 2);
    // The head is accepted with stamp 0. A and B hold their roles only because the holder step had
    // moved them down to generation 0 first.
    EXPECT_EQ(good.member_gen, 0);
    EXPECT_EQ(effective("r"), (Effective{{B}, A}));
    EXPECT_EQ(failure(), std::nullopt);
    // The fingerprints are kept as a JSON object with the people in sorted order, so the text can
    // be compared as a whole.
    EXPECT_EQ(*conn().query_text("SELECT keys FROM role_confirm"),
              "{\"" + A + "\":\"" + statement().keys[A] + "\",\"" + B + "\":\"" +
                  statement().keys[B] + "\"}");
}

TEST_F(Newcomer, AStatedHeadBeyondTheChainOrAnotherKeyKeepsItWaiting) {
    ASSERT_TRUE(apply({r0, r1}));
    // The adder states record 2, which this device does not hold: records up to it go.
    ASSERT_TRUE(state(A, r2, statement()));
    // Only r0 and r1 were held, so the chain cannot reach number 2. Both are dropped, which lets a
    // full chain be fetched and checked afresh.
    EXPECT_EQ(stored(), 0);
    // The time is the one given with the statement and not the clock's, so it can be told apart
    // from failures noted with now_ms.
    EXPECT_EQ(failure(), (store::RoleFailure{"", 2, 777}));
    EXPECT_TRUE(awaiting());

    // The adder states a fingerprint for B that is not B's pinned key: noted at once.
    sql("DELETE FROM role_failed");
    auto wrong = statement();
    // Twenty zeros in place of B's fingerprint; the head, the roles and A's fingerprint stay
    // right, so this alone keeps the device waiting.
    wrong.keys[B] = std::string(20, '0');
    ASSERT_TRUE(state(A, r2, wrong));
    EXPECT_EQ(failure(), (store::RoleFailure{"", 2, 777}));
    // The whole chain arrives: it reaches the head, but the key still differs.
    sql("DELETE FROM role_failed");
    ASSERT_TRUE(apply({r0, r1, r2}));
    EXPECT_EQ(failure(), (store::RoleFailure{"", 2, 777}));
    EXPECT_TRUE(awaiting());
    // Unlike the short chain above, these records are kept: they are linked correctly and reach
    // the head, and only the key is in dispute.
    EXPECT_EQ(stored(), 3);
    EXPECT_EQ(*st->roles("r"), std::nullopt);
    // Lists each room in which a fingerprint was stated for this person, with the stated value,
    // even though it differs from the pinned key.
    auto listed = *st->newcomer_stated_fingerprints(B);
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{"r", wrong.keys[B]}}));
}

TEST_F(Newcomer, ANullAdderMeansNoAdderAndNullKeysReadAsNone) {
    // A row written by joining a repaired group: statements are ignored, not a database error.
    sql("UPDATE room_trust SET added_by = NULL");
    ASSERT_TRUE(apply({r0, r1, r2}));
    ASSERT_TRUE(state(A, r2, statement()));
    // With no adder on record, a statement from A is not kept, and the call still succeeds.
    EXPECT_EQ(*store::role_confirm_in(conn(), "r"), std::nullopt);
    EXPECT_TRUE(awaiting());

    // A stated head kept from before fingerprints were stated: no fingerprints.
    sql("INSERT INTO role_confirm (room, n, hash, at) VALUES ('r', 2, '" +
        role_record::sha256_hex(r2.text) + "', 5)");
    EXPECT_TRUE((*store::stated_fingerprints_in(conn(), "r")).empty());
    // Having no stated fingerprints means there is nothing to disagree with, so this does not
    // count as a difference.
    EXPECT_FALSE(*store::stated_key_differs_in(conn(), "r"));
    ASSERT_TRUE(store::refresh_roles_in(conn(), "r", 30, now_ms));
    // The stated head was already on record and the whole chain is stored, so the refresh alone
    // ends the waiting.
    EXPECT_FALSE(awaiting());
    // Trusted, but A and B joined (generation 1) after the stamp 0 of the stated head, and no
    // holders from the relay named them.
    EXPECT_EQ(**st->roles("r"), store::roles_of_record(*Record::parse(r2.text)));
    EXPECT_EQ(effective("r"), Effective{});
    EXPECT_TRUE((*st->newcomer_stated_fingerprints(A)).empty());

    // Valid JSON of the wrong shape. It must be an error and not read as an empty set, which would
    // pass as having no fingerprints to compare.
    sql("UPDATE role_confirm SET keys = '[1]'");
    auto bad = store::stated_fingerprints_in(conn(), "r");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(),
              "the stated account-key fingerprints of room r could not be read: not a JSON object");
}

TEST_F(Newcomer, HoldersThatDoNotMatchAndAnUnreadableNewestRecord) {
    ASSERT_TRUE(apply({r0, r1, r2}));
    ASSERT_TRUE(st->seed_role_holders("r", Effective{{C}, A}, std::nullopt));
    // The claim names C where the newest record names B, so it does not match and A's generation
    // is not lowered.
    EXPECT_EQ(gen("r", A), 1);
    EXPECT_EQ(failure()->text,
              "the server and this device count the room's role holders differently");
    sql("DELETE FROM role_holders_failed");

    // Used to be Db and roll back; now refused with the failure kept.
    auto bad = st->seed_role_holders("r", Effective{{B}, A}, std::string_view("{\"n\":1,\"n\":2}"));
    ASSERT_FALSE(bad);
    // The refusal goes back to the caller, and the failure row must outlive it, so the call cannot
    // simply undo all its writes.
    EXPECT_EQ(bad.error(), StoreError::refused("room r's newest role record cannot be read: the "
                                               "role record has a field twice"));
    // Records 0 to 2 are stored, so a newest record that cannot be read is noted as the next
    // number, 3.
    EXPECT_EQ(failure(), (store::RoleFailure{"", 3, now_ms}));

    sql("DELETE FROM role_failed");
    ASSERT_TRUE(st->note_missing_holders("r"));
    EXPECT_EQ(failure()->at, now_ms);
}

// Clears the noted failure between equal calls. A call that skipped its work because its input and
// result were the same as last time would leave the room without a warning.
TEST_F(Newcomer, HolderChecksAgainAfterTheirFailureWasClearedNoteItAgain) {
    ASSERT_TRUE(apply({r0, r1, r2}));
    const std::string differ =
        "the server and this device count the room's role holders differently";
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(st->seed_role_holders("r", Effective{{C}, A}, std::nullopt));
    EXPECT_EQ(failure()->text, differ);
    sql("DELETE FROM role_holders_failed");
    EXPECT_EQ(failure(), std::nullopt);
    ASSERT_TRUE(st->seed_role_holders("r", Effective{{C}, A}, std::nullopt));
    EXPECT_EQ(failure()->text, differ);

    // Both kinds of failure are cleared, so what is read next can come only from the calls that
    // report missing holders.
    sql("DELETE FROM role_holders_failed; DELETE FROM role_failed");
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(st->note_missing_holders("r"));
    EXPECT_EQ(failure()->text, differ);
    sql("DELETE FROM role_holders_failed");
    ASSERT_TRUE(st->note_missing_holders("r"));
    EXPECT_EQ(failure()->text, differ);
}

TEST_F(Chain, TheAddersStatementAndComparingHolders) {
    ASSERT_TRUE(apply({r0}, 1));
    ASSERT_TRUE(apply({r0, r1, r2}, 2));
    pin(D);
    // D joins the map only, without a generation row. Together with the pinned key, this makes D a
    // member whose key is known but who holds no role.
    members["r"] = {A + "/laptop", B + "/phone", C + "/phone", D + "/x"};
    // B is a role holder whose key is now unknown, the opposite of D.
    sql("DELETE FROM person_keys WHERE person = '" + B + "'");
    auto said = **st->role_head_statement("r", members_of);
    EXPECT_EQ(said.first.hash, role_record::sha256_hex(r2.text));
    EXPECT_EQ(said.second.effective, (Effective{{B}, A}));
    // Only A is listed: B holds a role but has no pinned key, while C and D have keys but hold no
    // role.
    EXPECT_EQ(said.second.keys, (std::map<std::string, std::string>{
                                    {A, role_record::account_fingerprint(key_of(A).public_key)}}));

    // A member whose removal waits does not count.
    std::vector<std::string> leaving = {B + "/phone"};
    ASSERT_TRUE(st->note_removals("r", leaving));
    said = **st->role_head_statement("r", members_of);
    // B is still in the member list, but the waiting removal already takes the role away. The
    // statement thus says what will hold once the removal is done.
    EXPECT_EQ(said.second.effective, (Effective{{}, A}));

    // The claim still counts B while this device no longer does, so the comparison notes a
    // failure.
    ASSERT_TRUE(st->compare_role_holders("r", Effective{{B}, A}, members_of));
    EXPECT_EQ(failure()->at, now_ms);
    // The given list replaces the earlier one, so an empty list means that no removal is waiting.
    // B counts again, and the next equal comparison clears the failure.
    ASSERT_TRUE(st->note_removals("r", {}));
    ASSERT_TRUE(st->compare_role_holders("r", Effective{{B}, A}, members_of));
    EXPECT_EQ(failure(), std::nullopt);
    // The admins agree but the claim has no owner, which is a difference as well.
    ASSERT_TRUE(st->compare_role_holders("r", Effective{{B}, std::nullopt}, members_of));
    EXPECT_NE(failure(), std::nullopt);

    EXPECT_EQ(st->role_head_statement("fresh", members_of)->has_value(), false);
    sql("INSERT INTO room_roles (room, owner, admins, at_seq) VALUES ('q', '', '[]', 0)");
    sql("UPDATE room_roles SET private = '[\"" + A + "\",\"" + B + "\"]' WHERE room = 'q'");
    // A private chat has a roles row but no chain of records, so it has no head.
    EXPECT_EQ(*st->role_head("q"), std::nullopt);
}

// ---- signing with the store's account key ----

TEST_F(RolesStore, SigningWithTheAccountKey) {
    RoomRecord r = room_roles(A, {B});
    // The checks come in a fixed order: identity, then signer, then account key. Each step below
    // supplies just what the last error asked for, to reach the next one.
    auto none = st->sign_role_record(Record{r});
    EXPECT_EQ(none.error(), StoreError::db("this store has no identity yet"));

    ASSERT_TRUE(conn().run("INSERT INTO own_identity (id, identity, signature_key) "
                           "VALUES (1, ?1, x'00')",
                           A + "/laptop"));
    // The record is refused for its signer before the store looks for an account key, which is
    // still missing at this point.
    r.by = B;
    EXPECT_EQ(st->sign_role_record(Record{r}).error(),
              StoreError::refused("the role record's by is not this device's person"));
    r.by = A;
    EXPECT_EQ(st->sign_role_record(Record{r}).error(),
              StoreError::db("this store has no account key"));

    // Built from the same byte as key_of(A), so the store signs with the very key that the helper
    // above uses.
    ASSERT_TRUE(conn().run("INSERT INTO account_key (id, key_pair, public) VALUES (1, ?1, ?2)",
                           account_fixture::key_text(fill_of(A)), key_of(A).public_key));
    auto s = st->sign_role_record(Record{r});
    ASSERT_TRUE(s) << s.error().message();
    // Ed25519 gives the same signature for the same key and text, so the two signed records can be
    // compared for equality.
    EXPECT_EQ(*s, sign(Record{r}));
    // The null pointer stands for having no previous record, so this is checked as the first
    // record of a chain.
    EXPECT_TRUE(role_record::check_step_inner(nullptr, *s, key_of(A).public_key, now_ms));

    // Signing also looks at the content, so a record that lists the owner as an admin is stopped
    // even when signer and key are right.
    RoomRecord owner_admin = r;
    owner_admin.admins = {A};
    EXPECT_EQ(st->sign_role_record(Record{owner_admin}).error(),
              StoreError::refused("the role record lists the owner among the admins"));

    // The text is still valid JSON, but the private key is a list of one number, so the damage is
    // found when the key is read and not when the JSON is parsed.
    sql("UPDATE account_key SET key_pair = CAST('{\"private\":[1]}' AS BLOB)");
    auto damaged = st->sign_role_record(Record{r});
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().kind(), StoreError::Kind::Db);
    EXPECT_TRUE(damaged.error().text().starts_with("the stored account key is damaged: "));
}

} // namespace
