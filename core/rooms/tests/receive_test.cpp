/*
 * Checks how rooms::receive_in accepts or refuses entries of a room, with stores in temporary
 * directories and no relay between them. add builds a room whose devices share one group state,
 * then sealed or committed makes bytes on one device and Reader feeds them to another. The sender
 * name and agent flag are passed beside the bytes, so a test can make them disagree with the key
 * that signed. Refusals are compared by their text, and table snapshots show whether a refused
 * entry left a trace. Key changes must be read in the order they were made, because the sending
 * device has already moved on.
 */
#include "core/rooms/receive.h"

#include "core/records/message.h"
#include "core/rooms/key_changes.h"
#include "core/store/store.h"
#include "core/testing/pass_checks.h"
#include "core/testing/rooms_fixture.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using rooms_fixture::Bytes;
using rooms_fixture::device;
using store::Store;
using test_support::TempDir;

// Nothing here is suspicious; the rooms of these tests do not screen.
using test_support::no_findings;

// A vouch check that rejects the listed identities.
room_check::VouchCheck vouched_except(std::set<std::string> rejected) {
    // Captured by copy: the check is called after this function has returned and its argument is
    // gone.
    return [rejected](const room_check::Added &a) { return !rejected.count(a.identity); };
}

Bytes bytes_of(const mls::MLSMessage &m) {
    return mls::encode(m).value();
}

// The owner's key change adding the newcomers, confirmed; each newcomer joins from the Welcome
// and keeps the owner's roles as its own.
void add(Store &owner, const std::string &room, std::vector<Store *> newcomers) {
    // ASSERT macros return from the function they stand in, so they need the void return type
    // here; committed returns bytes and uses EXPECT instead.
    std::vector<Bytes> kps;
    for (auto *n : newcomers)
        kps.push_back(n->key_package().value());
    auto change = owner.send_change(room, "add", kps, {}, 1);
    ASSERT_TRUE(change) << change.error().message();
    {
        // One transaction covers merging the pending change and emptying the outbox, so the
        // owner's store gets both or neither.
        auto tx = db::Transaction::immediate(owner.conn());
        auto p = owner.provider();
        ASSERT_TRUE(rooms::confirm_in(p, owner.conn(), room));
        ASSERT_TRUE(owner.conn().exec("DELETE FROM outbox"));
        ASSERT_TRUE(tx->commit());
    }
    auto roles = store::roles_in(owner.conn(), room).value().value();
    for (auto *n : newcomers) {
        rooms_fixture::join_from(*n, room, *change->welcome);
        // Written straight into the newcomer's tables, not learned from a message in the room.
        ASSERT_TRUE(store::set_roles_at_gen_in(n->conn(), room, roles.roles, 0, 0));
        ASSERT_TRUE(store::seed_member_gen_in(n->conn(), room, roles.roles.owner));
    }
}

// What `from` would send: a record sealed in its group.
Bytes sealed(Store &from, const std::string &room, const std::string &json) {
    // The JSON is sealed as given, without a check, which lets the tests send records that a
    // reader must refuse.
    auto p = from.provider();
    auto g = rooms::group_in(p, from.conn(), room);
    // Protecting a message uses up a key of the sender's ratchet, so sealing the same JSON twice
    // gives two different messages, and both can be read.
    return bytes_of(g->protect(p, Bytes(json.begin(), json.end())).value());
}

// A key change `from` makes and merges at once, as if the relay took it.
Bytes committed(Store &from, const std::string &room, std::vector<Bytes> kps,
                std::vector<std::string> remove) {
    // No rule about roles stops the change here: bob can commit the adding of carol, and the
    // refusal comes from the reader. Afterwards `from` is one epoch ahead of whoever has not read
    // the commit. The Welcome is dropped, so the added devices do not join.
    auto tx = db::Transaction::immediate(from.conn());
    auto p = from.provider();
    auto change = rooms::propose_in(p, from.conn(), room, kps, remove);
    EXPECT_TRUE(change) << change.error().message();
    EXPECT_TRUE(rooms::confirm_in(p, from.conn(), room));
    EXPECT_TRUE(tx->commit());
    return change->commit;
}

struct Reader {
    // Held by reference, so the store must outlive the Reader.
    Store &store;
    std::string room = "r";
    // Not advanced by read; a test that cares about the place sets it first.
    std::uint64_t place = 1;

    store::Result<rooms::Incoming> read(const Bytes &bytes, std::string sender, bool agent = false,
                                        room_check::VouchCheck vouch = vouched_except({})) {
        auto sp = db::Savepoint::begin(store.conn(), "receive_entry");
        EXPECT_TRUE(sp);
        auto p = store.provider();
        // With room "r" and place 7 this gives "r:7", the id of a placeholder for a record too new
        // to read.
        std::string fallback = room + ":" + std::to_string(place);
        rooms::ReceivedEntry e{room, fallback, sender, bytes, agent, 1000, false};
        auto r = rooms::receive_in(p, store.conn(), e, vouch, no_findings);
        if (r) {
            EXPECT_TRUE(sp->release());
        }
        return r; // a refusal rolls the savepoint back
    }
};

const char *post_json = R"({"v":1,"id":"m1","kind":"post","text":"hello"})";

TEST(Receive, ApplicationMessagesAreReadUnderTheSendersIdentity) {
    TempDir dir;
    auto a = device(dir, "a.db", "alice/laptop");
    auto b = device(dir, "b.db", "bob/desk");
    auto agent = device(dir, "c.db", "bob/agent.0123456789ab.desk");
    ASSERT_TRUE(a.create_room("r", "r"));
    add(a, "r", {&b, &agent});
    Reader at_a{a};

    auto before = rooms_fixture::mls_rows(a);
    // The names differ only in the case of the last letter, so this also pins the comparison as
    // exact.
    auto wrong = at_a.read(sealed(b, "r", post_json), "bob/desK");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "refused: sent by bob/desk, but the server says bob/desK");
    EXPECT_EQ(rooms_fixture::mls_rows(a), before);

    // Here the names agree and only the agent flag is wrong, so the refusal comes from the kind of
    // key.
    auto as_person = at_a.read(sealed(agent, "r", post_json), "bob/agent.0123456789ab.desk", false);
    ASSERT_FALSE(as_person);
    EXPECT_EQ(as_person.error().message(),
              "refused: the entry names a person but its key is an agent");

    // This record carries the id m1, as both refused ones did. It would be refused as a duplicate
    // had either of them been stored.
    auto got = at_a.read(sealed(b, "r", post_json), "bob/desk");
    ASSERT_TRUE(got) << got.error().message();
    const auto &posted = std::get<rooms::incoming::Posted>(*got);
    EXPECT_EQ(posted.message.text, "hello");
    // The JSON names no author; it comes from the sender's identity.
    EXPECT_EQ(posted.message.author, "bob/desk");

    // A newer record is kept as an empty placeholder named by room and place, once.
    at_a.place = 7;
    auto newer = sealed(b, "r", R"({"v":2,"id":"m2","kind":"post","text":"x"})");
    auto placeholder = at_a.read(newer, "bob/desk");
    ASSERT_TRUE(placeholder) << placeholder.error().message();
    EXPECT_EQ(std::get<rooms::incoming::NeedsNewer>(*placeholder).id, "r:7");
    // Empty text joined to a flag of 1 gives "1". A NULL text would make the whole expression
    // NULL, so this checks both columns at once.
    EXPECT_EQ(**a.conn().query_text("SELECT text || needs_newer FROM messages WHERE id = 'r:7'"),
              "1");
    // The id m3 is new, but the place is still 7, so the placeholder would again be r:7 and
    // collides with the first.
    auto again =
        at_a.read(sealed(b, "r", R"({"v":2,"id":"m3","kind":"post","text":"x"})"), "bob/desk");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "refused: a message with id r:7 is already here");
}

TEST(Receive, WhatIsNotARoomMessageIsRefusedAndLeavesNothing) {
    TempDir dir;
    auto a = device(dir, "a.db", "alice/laptop");
    auto b = device(dir, "b.db", "bob/desk");
    ASSERT_TRUE(a.create_room("r", "r"));
    add(a, "r", {&b});
    Reader at_a{a};

    Bytes tampered = sealed(b, "r", post_json);
    // Flips one bit near the end of the ciphertext. The length stays the same, so the bytes still
    // decode as an MLS message and fail only when opened.
    tampered[tampered.size() - 3] ^= 0x20;
    Bytes key_package = b.key_package().value();
    // Opens correctly and fails only as a record, so its refusal comes after decryption and must
    // undo what that changed.
    Bytes malformed = sealed(b, "r", R"({"v":1,"id":"m1","kind":"post"})");

    // A proposal sent alone.
    auto bp = b.provider();
    auto bg = rooms::group_in(bp, b.conn(), "r");
    // Leaf 0 is the room's creator, alice. The content of the proposal would be valid; what is
    // refused is that it comes without a commit.
    auto proposal = bg->propose(bp, mls::Proposal{mls::Remove{0}});
    ASSERT_TRUE(proposal);

    struct Case {
        const char *what;
        Bytes bytes;
        std::string expected; // a prefix of the refusal
    };
    std::vector<Case> cases{
        {"random bytes", Bytes{9, 9, 9}, "refused: not an MLS message: "},
        {"a key package", key_package, "refused: not a room message: "},
        {"a tampered ciphertext", tampered, "refused: does not check out: "},
        {"a record without its text", malformed, "refused: invalid message: "},
        {"a proposal alone", bytes_of(*proposal), "refused: unexpected message in the room: "},
    };
    for (const auto &c : cases) {
        // Taken anew for each case, so a leftover is reported under the entry that caused it.
        auto before = rooms_fixture::table_counts(a);
        auto mls_before = rooms_fixture::mls_rows(a);
        auto r = at_a.read(c.bytes, "bob/desk");
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().message().starts_with(c.expected))
            << c.what << ": " << r.error().message();
        EXPECT_EQ(rooms_fixture::table_counts(a), before) << c.what;
        EXPECT_EQ(rooms_fixture::mls_rows(a), mls_before) << c.what;
    }
    // The next good message still reads: the refused entries used up no keys.
    EXPECT_TRUE(at_a.read(sealed(b, "r", post_json), "bob/desk"));
}

TEST(Receive, KeyChangesPassTheRulesAndVouchesBeforeTheyAreMerged) {
    TempDir dir;
    auto a = device(dir, "a.db", "alice/laptop");
    auto b = device(dir, "b.db", "bob/desk");
    auto c = device(dir, "c.db", "carol/pc");
    auto d = device(dir, "d.db", "dave/pc");
    auto b2 = device(dir, "b2.db", "bob/phone");
    ASSERT_TRUE(a.create_room("r", "r"));
    add(a, "r", {&b});
    Reader at_b{b};

    // The owner adds two people; an unvouched one is named, and only it.
    auto commit = committed(a, "r", {c.key_package().value(), d.key_package().value()}, {});
    // The same commit is read four times: three refusals, then the merge. The merge works only if
    // the refusals left bob's group at the old epoch.
    auto one = at_b.read(commit, "alice/laptop", false, vouched_except({"dave/pc"}));
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message(),
              "refused: the key change adds dave/pc, not vouched for by their account key");
    auto two = at_b.read(commit, "alice/laptop", false, vouched_except({"carol/pc", "dave/pc"}));
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().message(), "refused: the key change adds carol/pc, dave/pc, not "
                                     "vouched for by their account key");
    // The default check vouches for everybody, so the sender's name is the one thing wrong here.
    auto wrong = at_b.read(commit, "alice/desk");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(),
              "refused: sent by alice/laptop, but the server says alice/desk");

    auto merged = at_b.read(commit, "alice/laptop");
    ASSERT_TRUE(merged) << merged.error().message();
    // A copy, because `merged` is assigned again below.
    auto change = std::get<rooms::incoming::KeyChange>(*merged);
    EXPECT_EQ(change.added, (std::vector<std::string>{"carol/pc", "dave/pc"}));
    EXPECT_TRUE(change.removed.empty());
    EXPECT_FALSE(change.others_added); // the owner may
    EXPECT_EQ(*b.members("r"), *a.members("r"));
    // Rows are kept by person, the part before the slash: carol/pc is stored as carol.
    EXPECT_EQ(**b.conn().query_int("SELECT gen FROM member_gen WHERE person = 'carol'"), 1);

    // The owner removes dave and adds another device of bob.
    auto removal = committed(a, "r", {b2.key_package().value()}, {"dave/pc"});
    merged = at_b.read(removal, "alice/laptop");
    ASSERT_TRUE(merged) << merged.error().message();
    change = std::get<rooms::incoming::KeyChange>(*merged);
    EXPECT_EQ(change.added, std::vector<std::string>{"bob/phone"});
    EXPECT_EQ(change.removed, std::vector<std::string>{"dave/pc"});
    // dave/pc was dave's one device in the room, so the row for the person goes with it.
    EXPECT_EQ(**b.conn().query_int("SELECT count(*) FROM member_gen WHERE person = 'dave'"), 0);

    // An empty change merges with nothing added or removed.
    merged = at_b.read(committed(a, "r", {}, {}), "alice/laptop");
    ASSERT_TRUE(merged) << merged.error().message();
    change = std::get<rooms::incoming::KeyChange>(*merged);
    EXPECT_TRUE(change.added.empty() && change.removed.empty());
    EXPECT_FALSE(change.others_added);
}

TEST(Receive, OrdinaryMembersAndAgentsMayNotBringInNewPeople) {
    TempDir dir;
    auto a = device(dir, "a.db", "alice/laptop");
    auto b = device(dir, "b.db", "bob/desk");
    auto agent = device(dir, "g.db", "bob/agent.0123456789ab.desk");
    auto c = device(dir, "c.db", "carol/pc");
    ASSERT_TRUE(a.create_room("r", "r"));
    add(a, "r", {&b, &agent});
    Reader at_a{a};

    // An ordinary member adding a new person: refused by the roles, nothing merged.
    auto before = rooms_fixture::mls_rows(a);
    // bob's store merges this at once while alice's refuses it, so the two groups part here; the
    // cases below start from new stores.
    auto by_bob = committed(b, "r", {c.key_package().value()}, {});
    auto refused = at_a.read(by_bob, "bob/desk");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "refused: only the room's owner or an admin may add a new person");
    EXPECT_EQ(rooms_fixture::mls_rows(a), before);

    // An agent's key changes nobody, whatever it adds.
    TempDir other;
    auto a3 = device(other, "a.db", "alice/laptop");
    auto b3 = device(other, "b.db", "bob/desk");
    auto g3 = device(other, "g.db", "bob/agent.0123456789ab.desk");
    ASSERT_TRUE(a3.create_room("r", "r"));
    add(a3, "r", {&b3, &g3});
    Reader at_a3{a3};
    // Empty, and with matching name and flag, so the agent key itself is the reason for the
    // refusal. The same empty change from the owner merges in the test above.
    auto by_agent = committed(g3, "r", {}, {});
    auto no = at_a3.read(by_agent, "bob/agent.0123456789ab.desk", true);
    ASSERT_FALSE(no);
    EXPECT_EQ(no.error().message(), "refused: an agent key does not change who is in a room");

    // An ordinary member adding a device of someone already present passes, marked as such.
    TempDir third;
    auto a4 = device(third, "a.db", "alice/laptop");
    auto b4 = device(third, "b.db", "bob/desk");
    auto a5 = device(third, "a5.db", "alice/phone");
    ASSERT_TRUE(a4.create_room("r", "r"));
    add(a4, "r", {&b4});
    Reader at_a4{a4};
    // alice/phone belongs to alice, who is present through her laptop, so no new person comes in
    // and the roles allow it. others_added is true because bob is not the owner; the owner's own
    // changes above leave it false.
    auto readd = committed(b4, "r", {a5.key_package().value()}, {});
    auto ok = at_a4.read(readd, "bob/desk");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_TRUE(std::get<rooms::incoming::KeyChange>(*ok).others_added);
}

TEST(Receive, KeyChangesFramedAsPrivateMessageAreRefused) {
    TempDir dir;
    auto a = device(dir, "a.db", "alice/laptop");
    auto b = device(dir, "b.db", "bob/desk");
    ASSERT_TRUE(a.create_room("r", "r"));
    add(a, "r", {&b});

    // b's device is made to frame its handshake messages as PrivateMessage.
    auto p = b.provider();
    auto g = rooms::group_in(p, b.conn(), "r");
    auto state = b.conn().query_text(
        "SELECT CAST(data AS TEXT) FROM mls_group_data WHERE data_type = 'group_state'");
    ASSERT_TRUE(state && *state);
    // The group state is stored as JSON, so its framing setting can be edited in place.
    auto j = nlohmann::json::parse(**state);
    ASSERT_TRUE(j.contains("config"));
    j["config"]["handshake_wire_format"] = mls::wire_format::private_message;
    std::string text = j.dump();
    // Must come before committed, which loads the group from the store again and so picks up the
    // edited setting.
    ASSERT_TRUE(b.conn().run("UPDATE mls_group_data SET data = ?1 WHERE data_type = 'group_state'",
                             Bytes(text.begin(), text.end())));
    auto commit = committed(b, "r", {}, {});
    // Confirms that the edit took effect; otherwise the refusal below could have another cause.
    mls::Reader r(commit);
    mls::MLSMessage m;
    ASSERT_TRUE(mls::read(r, m));
    ASSERT_EQ(m.wire_format(), mls::wire_format::private_message);

    Reader at_a{a};
    auto refused = at_a.read(commit, "bob/desk");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "refused: not a room message: a commit or proposal must be sent as a "
              "PublicMessage, not a PrivateMessage");
}

} // namespace
