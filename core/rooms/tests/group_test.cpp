/*
 * Checks how a room finds its MLS group in a device's store and what can be read from it: the
 * epoch, members, agents and a GroupInfo for outsiders. Each device has its own database in a
 * temporary directory; a fixture makes the group in one store and adds the others. The lower-level
 * calls take a provider and the store's connection, so group state and room rows come from one
 * database. That is also why rolling back a transaction takes the ratchet back with it.
 */
#include "core/rooms/group.h"

#include "core/records/json.h"
#include "core/store/store.h"
#include "core/testing/rooms_fixture.h"
#include "core/testing/test_support.h"
#include "crypto/encoding.h"
#include "mls/welcome.h"

#include <gtest/gtest.h>

namespace {

using rooms_fixture::Bytes;
using rooms_fixture::device;
using store::Store;
using test_support::TempDir;

// Spells a room id as the error messages do when the id itself serves as the group id: "gone"
// becomes 676f6e65.
std::string hex_of(std::string_view text) {
    return encoding::hex(Bytes(text.begin(), text.end()));
}

TEST(RoomGroup, LoadedUnderTheRoomIdOrItsRoomGroupsRow) {
    TempDir dir;
    auto s = device(dir, "a.db", "alice/laptop");
    rooms_fixture::make_group(s, "r1");
    auto p = s.provider();
    // No room_groups row exists yet, so the group id falls back to the bytes of the room id.
    EXPECT_EQ(*rooms::room_group_id_in(s.conn(), "r1"), Bytes({'r', '1'}));
    EXPECT_EQ(*rooms::epoch_in(p, s.conn(), "r1"), 0u);

    // A repaired room's group lives under another id.
    Bytes other{0x01, 0x02, 0x03};
    auto me = rooms::me(s.conn());
    ASSERT_TRUE(me);
    // Both groups now sit in one store, under "r1" and 01 02 03. Creating the second does not
    // redirect the room; the row inserted next does, and it wins over the fallback.
    ASSERT_TRUE(mls::Group::create(p, p.suite(), other, me->credential, me->signature_key,
                                   rooms::room_leaf_options(1'700'000'000),
                                   rooms::room_group_config()));
    ASSERT_TRUE(s.conn().run("INSERT INTO room_groups (room, group_id) VALUES ('r1', ?1)", other));
    auto g = rooms::group_in(p, s.conn(), "r1");
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->group_id(), other);

    auto unknown = rooms::load_group(p, Bytes{0x0A, 0x0B});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "store: the room's MLS group 0a0b is not in this store");

    // Unknown rooms have no members; only the epoch needs the group.
    ASSERT_TRUE(s.conn().run("INSERT INTO rooms (id, name) VALUES ('gone', 'gone')"));
    // The first id has no row in rooms, the second has a row but no group. Both answer the member
    // questions with an empty result, while the epoch fails.
    for (const char *room : {"nowhere", "gone"}) {
        EXPECT_EQ(*s.members(room), std::vector<std::string>{}) << room;
        EXPECT_FALSE(*s.room_has_member(room, "alice/laptop")) << room;
        auto epoch = rooms::epoch_in(p, s.conn(), room);
        ASSERT_FALSE(epoch);
        EXPECT_EQ(epoch.error().message(),
                  "store: the room's MLS group " + hex_of(room) + " is not in this store");
    }
    auto info = s.group_info("gone");
    ASSERT_FALSE(info);
}

TEST(RoomGroup, MembersAgentsAndMembershipQuestions) {
    TempDir dir;
    auto owner = device(dir, "a.db", "alice/laptop");
    auto bob = device(dir, "b.db", "Bob/desk");
    auto laptop_agent = device(dir, "c.db", "alice/agent.0123456789ab.laptop");
    auto desk_agent = device(dir, "d.db", "alice/agent.0123456789ab.desk");
    auto bobs_agent = device(dir, "e.db", "bob/agent.aaaaaaaaaaaa.pc");
    rooms_fixture::make_group(owner, "r");
    // The order of this list fixes the leaves: the owner at 0, then the laptop agent, Bob's
    // device, the desk agent and bob's agent. The agent lookup at the end depends on it.
    rooms_fixture::add_members(owner, "r", {&laptop_agent, &bob, &desk_agent, &bobs_agent});

    // Sorted by bytes, so the capital B (0x42) comes before the lower-case a (0x61).
    std::vector<std::string> sorted{"Bob/desk", "alice/agent.0123456789ab.desk",
                                    "alice/agent.0123456789ab.laptop", "alice/laptop",
                                    "bob/agent.aaaaaaaaaaaa.pc"};
    EXPECT_EQ(*owner.members("r"), sorted);
    EXPECT_EQ(*bob.members("r"), sorted); // the joiners read the same group

    std::vector<rooms::RoomAgent> agents{
        {"alice",
         "0123456789ab",
         {"alice/agent.0123456789ab.desk", "alice/agent.0123456789ab.laptop"}},
        {"bob", "aaaaaaaaaaaa", {"bob/agent.aaaaaaaaaaaa.pc"}}};
    EXPECT_EQ(*owner.agents("r"), agents);

    EXPECT_TRUE(*owner.room_has_member("r", "Bob/desk"));
    EXPECT_FALSE(*owner.room_has_member("r", "bob/desk")); // whole identities, byte for byte

    auto p = owner.provider();
    auto key = rooms::key_member_closure(p, owner.conn(), "r");
    auto person = rooms::person_member_closure(p, owner.conn(), "r");
    auto agent = rooms::agent_member_closure(p, owner.conn(), "r");
    ASSERT_TRUE(key && person && agent);
    EXPECT_TRUE((*key)("alice/agent.0123456789ab.desk"));
    EXPECT_FALSE((*key)("alice/desk"));
    EXPECT_TRUE((*person)("bob")); // bob's agent is in, bob's device is not
    EXPECT_FALSE((*person)("carol"));
    // The first in leaf order: the laptop agent was added first.
    EXPECT_EQ((*agent)("alice", "0123456789ab"), "alice/agent.0123456789ab.laptop");
    EXPECT_EQ((*agent)("bob", "0123456789ab"), std::nullopt);

    // Here a room without a group is an error, not an empty answer as it is for members().
    auto missing = rooms::key_member_closure(p, owner.conn(), "nowhere");
    EXPECT_FALSE(missing);
}

TEST(RoomGroup, StateLivesInTheStoreAndRollsBackWithIt) {
    TempDir dir;
    auto a = device(dir, "a.db", "alice/laptop");
    auto b = device(dir, "b.db", "bob/desk");
    rooms_fixture::make_group(a, "r");
    rooms_fixture::add_members(a, "r", {&b});

    auto before = rooms_fixture::mls_rows(a);
    {
        // This transaction is never committed, so leaving the block undoes what protect wrote.
        // Sending moves the sender's ratchet, and that step is stored through the same connection.
        auto tx = db::Transaction::immediate(a.conn());
        ASSERT_TRUE(tx);
        auto p = a.provider();
        auto g = rooms::group_in(p, a.conn(), "r");
        ASSERT_TRUE(g);
        ASSERT_TRUE(g->protect(p, Bytes{'h', 'i'}));
        EXPECT_NE(rooms_fixture::mls_rows(a), before); // the ratchet moved inside the transaction
    }                                                  // rolled back
    EXPECT_EQ(rooms_fixture::mls_rows(a), before);

    // The group still works after the rollback: a message made now reads on the other side.
    auto p = a.provider();
    // Loaded anew, because the group object in the block above had moved on while the store went
    // back.
    auto g = rooms::group_in(p, a.conn(), "r");
    auto sealed = g->protect(p, Bytes{'o', 'k'});
    ASSERT_TRUE(sealed);
    auto bp = b.provider();
    auto bg = rooms::group_in(bp, b.conn(), "r");
    auto read = bg->process(bp, *sealed);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(std::get<mls::ApplicationMessage>(read->content).data, Bytes({'o', 'k'}));

    // Every value the MLS storage wrote is JSON text.
    std::size_t values = 0;
    for (const char *sql :
         {"SELECT data FROM mls_group_data", "SELECT key_pair FROM mls_signature_keys",
          "SELECT key_package FROM mls_key_packages", "SELECT key_pair FROM mls_encryption_keys",
          "SELECT psk_bundle FROM mls_psks"}) {
        for (Store *s : {&a, &b}) {
            auto st = s->conn().query(sql);
            ASSERT_TRUE(st);
            ASSERT_TRUE(st->each([&](db::Statement &row) {
                auto blob = row.blob(0);
                auto parsed = json::parse(
                    std::string_view(reinterpret_cast<const char *>(blob.data()), blob.size()));
                EXPECT_TRUE(parsed && parsed->is_object()) << sql;
                ++values;
            }));
        }
    }
    // The checks sit in a callback run per row, so without this count empty tables would pass.
    EXPECT_GT(values, 10u);
}

TEST(RoomGroup, GroupInfoCarriesTheTreeForAnOutsider) {
    TempDir dir;
    auto a = device(dir, "a.db", "alice/laptop");
    auto b = device(dir, "b.db", "bob/desk");
    rooms_fixture::make_group(a, "r");
    rooms_fixture::add_members(a, "r", {&b});

    auto bytes = b.group_info("r");
    ASSERT_TRUE(bytes) << bytes.error().message();
    // The bytes are a whole MLSMessage, so the GroupInfo has to be taken out of its variant first.
    mls::Reader r(*bytes);
    mls::MLSMessage m;
    ASSERT_TRUE(mls::read(r, m));
    const auto &info = std::get<mls::GroupInfo>(m.message);
    auto view = mls::public_group(info);
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_EQ(view->context.group_id, Bytes({'r'}));
    // Creation is epoch 0 and the commit adding bob/desk makes it 1. The signer is a leaf index,
    // which leads to bob because his store made the GroupInfo.
    EXPECT_EQ(view->context.epoch, 1u);
    EXPECT_EQ(rooms::identity_of(view->tree.leaf(view->signer)->credential), "bob/desk");

    TempDir other;
    auto stranger = Store::open(other / "s.db", test_support::key(), false);
    ASSERT_TRUE(stranger);
    auto refused = stranger->group_info("r");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "store: this store has no identity yet");
}

TEST(RoomGroup, IdentityOfReplacesInvalidUtf8) {
    mls::Credential c;
    // 0xFF cannot occur in UTF-8, so it turns into U+FFFD, the bytes EF BF BD, and its neighbours
    // stay. The expected literal is split because a b right after \xBD would be read as another
    // hex digit.
    c.identity = {'a', 0xFF, 'b'};
    EXPECT_EQ(rooms::identity_of(c), "a\xEF\xBF\xBD"
                                     "b");
}

} // namespace
