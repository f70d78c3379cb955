/*
 * Drives a device's join into a room from a Welcome and the key change that added it, and checks
 * what is accepted, refused and written. A member's store commits and merges at once, and the
 * resulting bytes go straight to the joining store. Refusals are judged by comparing a text dump
 * of that store before and after. The later tests start from a device that already has state:
 * after an absence or a removal the epoch decides whether it may join again, and its queued outbox
 * rows are sorted by whether and where the room took them.
 */
#include "core/rooms/join.h"
#include "core/rooms/key_changes.h"
#include "core/rooms/room_sync.h"

#include "core/rooms/room_check.h"
#include "core/store/store.h"
#include "core/store/wallclock.h"
#include "core/testing/pass_checks.h"
#include "core/testing/rooms_fixture.h"
#include "core/testing/test_support.h"
#include "mls/codec.h"
#include "mls/framing.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using rooms_fixture::Bytes;
using rooms_fixture::device;
using store::Store;
using test_support::TempDir;

Bytes wire(const mls::MLSMessage &m) {
    auto bytes = mls::encode(m);
    EXPECT_TRUE(bytes);
    return *bytes;
}

mls::MLSMessage message_of(const Bytes &bytes) {
    auto m = mls::decode<mls::MLSMessage>(bytes);
    EXPECT_TRUE(m) << m.error().message();
    return *m;
}

struct Change {
    Bytes commit;
    Bytes welcome;
};

// The member commits the proposals and merges its commit.
Change commit_and_merge(Store &s, const std::string &room, std::vector<mls::Proposal> proposals) {
    auto p = s.provider();
    auto g = rooms::group_in(p, s.conn(), room);
    EXPECT_TRUE(g) << g.error().message();
    mls::CommitOptions options;
    options.proposals = std::move(proposals);
    auto out = g->commit(p, options);
    EXPECT_TRUE(out) << out.error().message();
    // Merging at once stands for the room having taken the commit: the member's epoch goes up by
    // one, and the next call builds on it.
    EXPECT_TRUE(g->merge_pending_commit(p));
    Change c{wire(out->commit), {}};
    if (out->welcome) {
        mls::MLSMessage w;
        w.message = *out->welcome;
        c.welcome = wire(w);
    }
    return c;
}

// The key package must come from the store that is to join, since that store holds the private
// keys that open the Welcome. A last-resort package can serve more than one join; an ordinary one
// is spent by the first.
mls::Proposal add(Store &s, bool last_resort = false) {
    auto kp = last_resort ? s.last_resort_key_package() : s.key_package();
    EXPECT_TRUE(kp) << kp.error().message();
    return mls::Proposal{mls::Add{rooms_fixture::key_package_of(*kp)}};
}

// The leaf is an index into the tree, not an identity, so the caller has to know where the device
// sits. An add fills the leftmost free leaf, which is why bob is at leaf 1 again after each
// removal below.
mls::Proposal remove(std::uint32_t leaf) {
    return mls::Proposal{mls::Remove{leaf}};
}

// The adding key change with its framing changed as a relay could change it.
Bytes with_sender(const Bytes &commit, mls::Sender sender) {
    // Only the sender field changes; the signature stays the one made for the original sender.
    auto m = message_of(commit);
    std::get<mls::PublicMessage>(m.message).content.sender = sender;
    return wire(m);
}

using test_support::all_vouched;

// Everything a join writes or reads, to show that a refused join leaves it as it was.
std::vector<std::string> state_of(Store &s) {
    // Starts with the MLS rows and adds one line of text per row of each table below. Nullable
    // columns go through ifnull because in SQLite joining text with NULL gives NULL, which would
    // lose the rest of the row. Sorting keeps the dumps comparable.
    auto out = rooms_fixture::mls_rows(s);
    for (const char *sql : {
             "SELECT id || '|' || name FROM rooms",
             "SELECT room || '|' || next_seq || '|' || must_rejoin FROM room_sync",
             "SELECT room || '|' || hex(group_id) FROM room_groups",
             "SELECT room || '|' || confirmed || '|' || ifnull(added_by, '-') FROM room_trust",
             "SELECT local_id || '|' || kind || '|' || ifnull(accepted_seq, '-') || '|' || "
             "ifnull(failed_reason, '-') FROM outbox",
             "SELECT room || '|' || seq || '|' || to_identity || '|' || hex(bytes) FROM welcomes",
             "SELECT room || '|' || from_seq || '|' || to_seq FROM gaps",
             "SELECT room || '|' || person || '|' || gen FROM member_gen",
             "SELECT room || '|' || gen FROM room_member_gen",
             "SELECT id || '|' || delivery FROM messages",
         }) {
        auto st = s.conn().query(std::string(sql) + " ORDER BY 1");
        EXPECT_TRUE(st) << sql;
        EXPECT_TRUE(st->each([&](db::Statement &row) { out.push_back(row.text(0)); }));
    }
    return out;
}

std::vector<std::string> texts(Store &s, const char *sql) {
    auto rows = s.conn().rows(sql, [](db::Statement &row) { return row.text(0); });
    EXPECT_TRUE(rows) << sql;
    return *rows;
}

// Queues a row directly, with one zero byte in place of a real commit or message. accepted is the
// place the relay gave it, empty when it was not taken; added is the JSON list of a key change's
// newcomers, NULL when left out.
void insert_outbox(Store &s, const std::string &id, const char *kind,
                   std::optional<std::int64_t> accepted, std::optional<Bytes> welcome = {},
                   std::optional<std::string> added = {}) {
    ASSERT_TRUE(s.conn().run("INSERT INTO outbox (local_id, room, kind, bytes, welcome, "
                             "created_at, accepted_seq, added) VALUES (?1, 'r', ?2, x'00', ?3, 1, "
                             "?4, ?5)",
                             id, kind, welcome, accepted, added));
}

// Pairs with an outbox row whose local_id is the same id, so that a test can see the message's
// delivery change when the row fails.
void insert_post(Store &s, const std::string &id) {
    store::Message m;
    m.id = id;
    m.room = "r";
    m.author = "bob/desk";
    m.sent_at = 1;
    m.text = "hello";
    ASSERT_TRUE(store::insert_message(s.conn(), m, {}));
}

class JoinRoom : public ::testing::Test {
protected:
    // A clock that stands still, so that the times the join writes can be compared.
    void SetUp() override {
        now = *wallclock::now_ms();
        wallclock::set_clock_for_tests([t = now] { return t; });
    }
    // The clock is set outside this object, so the frozen one has to be taken out again after each
    // test.
    void TearDown() override { wallclock::set_clock_for_tests({}); }
    TempDir dir;
    std::int64_t now = 0;
};

TEST_F(JoinRoom, TheWelcomeMustContinueTheAddingKeyChange) {
    auto alice = device(dir, "a.db", "alice/laptop");
    auto bob = device(dir, "b.db", "bob/desk");
    auto carol = device(dir, "c.db", "carol/pc");
    auto dave = device(dir, "d.db", "dave/pc");
    rooms_fixture::make_group(alice, "r");
    // Room r reaches epoch 1 with carol at leaf 1, then epoch 2 with bob at leaf 2. The Welcome
    // for bob therefore continues only the second commit, which was made in epoch 1.
    auto adds_carol = commit_and_merge(alice, "r", {add(carol)});
    auto adds_bob = commit_and_merge(alice, "r", {add(bob)});
    rooms_fixture::make_group(alice, "s");
    auto other_group = commit_and_merge(alice, "s", {add(dave)});
    // The same room made by an agent, which adds bob itself.
    auto agent = device(dir, "g.db", "gina/agent.0123456789ab.pc");
    rooms_fixture::make_group(agent, "r");
    auto agent_adds_bob = commit_and_merge(agent, "r", {add(bob)});
    Bytes application;
    {
        auto p = alice.provider();
        auto g = rooms::group_in(p, alice.conn(), "r");
        auto m = g->protect(p, Bytes{'h', 'i'});
        ASSERT_TRUE(m);
        application = wire(*m);
    }

    // With prefix set, only the start of the message is compared, because the rest is the detail
    // of the underlying failure. kind is Db except where a rule about who may change a room
    // refuses the join.
    struct Case {
        const char *name;
        Bytes welcome;
        Bytes change;
        room_check::VouchCheck check;
        std::string expect;
        bool prefix = false;
        store::StoreError::Kind kind = store::StoreError::Kind::Db;
    };
    const std::string not_continued =
        "store: the Welcome does not continue room r as its server holds it";
    // The two altered senders fail differently: leaf 1 is carol, a real member but not alice at
    // leaf 0 who made the Welcome, while new_member_commit names no member at all. The vouching
    // case accepts carol alone, so the message lists the two others, bob's own device among them.
    // In the agent case Welcome and commit do belong together, and it is refused only for who
    // committed it.
    std::vector<Case> cases = {
        {"a key change of another group", adds_bob.welcome, other_group.commit, all_vouched,
         "store: the Welcome is for another group than the key change that added this device to "
         "room r"},
        {"the key change of an earlier epoch", adds_bob.welcome, adds_carol.commit, all_vouched,
         not_continued},
        {"an application message of the group", adds_bob.welcome, application, all_vouched,
         not_continued},
        {"a key change naming another member", adds_bob.welcome,
         with_sender(adds_bob.commit, {mls::SenderType::member, 1}), all_vouched,
         "store: the key change that added this device to room r names another sender than the "
         "member who made its Welcome"},
        {"a key change from outside", adds_bob.welcome,
         with_sender(adds_bob.commit, {mls::SenderType::new_member_commit, 0}), all_vouched,
         "store: the key change that added this device to room r names no member sender; cannot "
         "say who added the room"},
        {"members not vouched for", adds_bob.welcome, adds_bob.commit,
         [](const room_check::Added &a) { return a.identity == "carol/pc"; },
         "store: the room has members not vouched for by their account key: alice/laptop, "
         "bob/desk"},
        {"a key change as the Welcome", adds_bob.commit, adds_bob.commit, all_vouched,
         "store: not a Welcome"},
        {"bytes that are no MLS message", Bytes{1, 2, 3}, adds_bob.commit, all_vouched,
         "store: welcome: ", true},
        {"a Welcome for another device", other_group.welcome, adds_bob.commit, all_vouched,
         "store: welcome: ", true},
        {"a key change that does not decode", adds_bob.welcome, Bytes{0, 1}, all_vouched,
         "store: the adding key change: ", true},
        // Every member refuses a key change an agent commits.
        {"a key change committed by an agent", agent_adds_bob.welcome, agent_adds_bob.commit,
         all_vouched, "refused: an agent key does not change who is in a room", false,
         store::StoreError::Kind::Refused},
    };
    // Taken once for all cases, so anything a refusal left behind would also show in the cases
    // after it.
    const auto before = state_of(bob);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto joined = bob.join_room("r", "r", c.welcome, 6, c.change, c.check);
        ASSERT_FALSE(joined);
        EXPECT_EQ(joined.error().kind(), c.kind);
        if (c.prefix)
            EXPECT_TRUE(joined.error().message().starts_with(c.expect)) << joined.error().message();
        else
            EXPECT_EQ(joined.error().message(), c.expect);
        EXPECT_EQ(state_of(bob), before);
    }

    std::vector<room_check::Added> offered;
    // The same Welcome still works here, so none of the refusals spent the key package it was made
    // for. The 6 is the place from which the device will read the room, and it comes back as
    // next_seq.
    auto joined = bob.join_room("r", "Our room", adds_bob.welcome, 6, adds_bob.commit,
                                [&](const room_check::Added &a) {
                                    offered.push_back(a);
                                    return true;
                                });
    ASSERT_TRUE(joined) << joined.error().message();
    EXPECT_EQ(*joined, rooms::Joined{});
    ASSERT_EQ(offered.size(), 3u); // every member in leaf order, this device included
    EXPECT_EQ(offered[0].identity, "alice/laptop");
    EXPECT_EQ(offered[0].signature_key, alice.identity()->value().second);
    EXPECT_EQ(offered[1].identity, "carol/pc");
    EXPECT_EQ(offered[2].identity, "bob/desk");
    EXPECT_FALSE(offered[2].last_resort);

    EXPECT_EQ(texts(bob, "SELECT id || '|' || name FROM rooms"),
              std::vector<std::string>{"r|Our room"});
    EXPECT_EQ(*bob.next_seq("r"), 6u);
    EXPECT_FALSE(*bob.must_rejoin("r"));
    // 72 is the letter r in hex: the join records the group id even where it equals the room id.
    EXPECT_EQ(texts(bob, "SELECT hex(group_id) FROM room_groups WHERE room = 'r'"),
              std::vector<std::string>{"72"});
    // The adder comes from the commit's sender, leaf 0: alice/laptop is cut down to the person
    // alice.
    EXPECT_EQ(texts(bob, "SELECT confirmed || '|' || added_by FROM room_trust"),
              std::vector<std::string>{"0|alice"});
    // The joiner has not seen the earlier changes, so the people it finds start together at the
    // room's generation, 1, whenever they were added.
    EXPECT_EQ(texts(bob, "SELECT person || '|' || gen FROM member_gen ORDER BY person"),
              (std::vector<std::string>{"alice|1", "bob|1", "carol|1"}));
    EXPECT_EQ(texts(bob, "SELECT gen FROM room_member_gen WHERE room = 'r'"),
              std::vector<std::string>{"1"});
    EXPECT_EQ(*bob.members("r"),
              (std::vector<std::string>{"alice/laptop", "bob/desk", "carol/pc"}));

    // The joined group reads what the room sends next.
    {
        auto p = alice.provider();
        auto g = rooms::group_in(p, alice.conn(), "r");
        auto sealed = g->protect(p, Bytes{'o', 'k'});
        ASSERT_TRUE(sealed);
        auto bp = bob.provider();
        auto bg = rooms::group_in(bp, bob.conn(), "r");
        auto read = bg->process(bp, *sealed);
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(std::get<mls::ApplicationMessage>(read->content).data, Bytes({'o', 'k'}));
    }

    // A member needs no second Welcome.
    EXPECT_TRUE(*bob.welcome_is_redundant("r"));
    EXPECT_FALSE(*bob.welcome_is_redundant("s"));
    const auto member = state_of(bob);
    auto again = bob.join_room("r", "r", adds_bob.welcome, 6, adds_bob.commit, all_vouched);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "store: already in room r; a device joins again only after "
                                       "it was away too long or removed");
    EXPECT_EQ(state_of(bob), member);
}

TEST_F(JoinRoom, AwayTooLongOrRemovedJoinsAgainAtALaterEpoch) {
    auto alice = device(dir, "a.db", "alice/laptop");
    auto bob = device(dir, "b.db", "bob/desk");
    rooms_fixture::make_group(alice, "r");
    // bob joins with last-resort packages, so that an old Welcome can be offered again.
    auto first = commit_and_merge(alice, "r", {add(bob, true)});
    ASSERT_TRUE(bob.join_room("r", "r", first.welcome, 2, first.commit, all_vouched));

    // Away too long: a Welcome must lead past the epoch the device had.
    ASSERT_TRUE(bob.conn().run("UPDATE room_sync SET must_rejoin = 1 WHERE room = 'r'"));
    EXPECT_FALSE(*bob.welcome_is_redundant("r"));
    auto state = state_of(bob);
    // This Welcome leads to epoch 1, which the device already has, so the flag alone does not let
    // it in.
    auto stale = bob.join_room("r", "r", first.welcome, 2, first.commit, all_vouched);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message(), "store: joining r again must lead to a later epoch than 1");
    EXPECT_EQ(state_of(bob), state);

    // What the device had queued when it went away: a key change of its own that the relay
    // took but the device never read back, posts and key changes the relay took or not.
    auto dan = device(dir, "d.db", "dan/pc");
    auto dan_package = dan.key_package();
    ASSERT_TRUE(dan_package);
    // Stages a real commit that adds dan and writes its outbox row with the Welcome and the
    // newcomer's name. The update below gives it place 4, past the 2 where bob stopped reading.
    auto own_change = bob.send_change("r", "c-taken", std::vector<Bytes>{*dan_package}, {}, 1);
    ASSERT_TRUE(own_change) << own_change.error().message();
    ASSERT_TRUE(own_change->welcome);
    ASSERT_TRUE(bob.conn().run("UPDATE outbox SET accepted_seq = 4 WHERE local_id = 'c-taken'"));
    insert_post(bob, "m-missed");
    insert_post(bob, "m-later");
    // With next_seq at 2 and the rejoin at 10, places 2 to 9 are never read. Place 3 falls among
    // them, place 10 does not, and a row without a place was not taken at all.
    insert_outbox(bob, "m-missed", "message", 3);
    insert_outbox(bob, "m-later", "message", 10);
    insert_outbox(bob, "m-unsent", "message", std::nullopt);
    insert_outbox(bob, "c-unsent", "change", std::nullopt, Bytes{7});
    // One Welcome for two newcomers has to become two deliveries. The change queued after it
    // carries no Welcome and must leave none.
    insert_outbox(bob, "c-named", "change", 6, Bytes{8, 9}, R"(["erin/pc","fay/pc"])");
    insert_outbox(bob, "c-empty", "change", 5);

    // bob's old leaf is still in the tree, so the commit removes it and adds him anew. It leads
    // from epoch 1 to 2, one past what his store has.
    auto rejoin = commit_and_merge(alice, "r", {remove(1), add(bob, true)});
    auto joined = bob.join_room("r", "r", rejoin.welcome, 10, rejoin.commit, all_vouched);
    ASSERT_TRUE(joined) << joined.error().message();
    // The untaken key change was built on the group now replaced, so it is dropped and reported.
    // The taken ones are not reported; their Welcomes are kept instead.
    EXPECT_EQ(joined->dropped_changes, std::vector<std::string>{"c-unsent"});
    {
        auto p = bob.provider();
        EXPECT_EQ(*rooms::epoch_in(p, bob.conn(), "r"), 2u);
    }
    EXPECT_EQ(*bob.next_seq("r"), 10u);
    EXPECT_FALSE(*bob.must_rejoin("r"));
    // The gap runs from the old read position to the new one with the end left out, since reading
    // goes on at 10.
    EXPECT_EQ(texts(bob, "SELECT from_seq || '-' || to_seq || '@' || noticed_at FROM gaps"),
              std::vector<std::string>{"2-10@" + std::to_string(now)});
    const std::string reason = "the room took it while this device was away, but this device "
                               "never read its place; send it again or discard it";
    // The key changes have left the outbox altogether. Of the posts only the one at place 3 fails,
    // as its place is skipped; the one at 10 is still ahead of the reader, and the unsent one
    // stays queued.
    EXPECT_EQ(
        texts(bob, "SELECT local_id || '|' || ifnull(failed_reason, '-') || '|' || "
                   "ifnull(failed_at, '-') FROM outbox ORDER BY local_id"),
        (std::vector<std::string>{"m-later|-|-", "m-missed|" + reason + "|" + std::to_string(now),
                                  "m-unsent|-|-"}));
    EXPECT_EQ(texts(bob, "SELECT id || '|' || delivery FROM messages ORDER BY id"),
              (std::vector<std::string>{"m-later|sent", "m-missed|failed"}));
    // Place 4 gives dan's delivery and place 6 one each for erin and fay; the change at 5 gives
    // none.
    auto waiting = bob.welcomes_to_deliver();
    ASSERT_TRUE(waiting);
    ASSERT_EQ(waiting->size(), 3u);
    EXPECT_EQ((*waiting)[0].to_identity, "dan/pc");
    EXPECT_EQ((*waiting)[0].place, 4u);
    EXPECT_EQ((*waiting)[0].bytes, *own_change->welcome);
    EXPECT_EQ((*waiting)[1].to_identity, "erin/pc");
    EXPECT_EQ((*waiting)[2].to_identity, "fay/pc");
    EXPECT_EQ((*waiting)[2].place, 6u);
    EXPECT_EQ((*waiting)[2].bytes, Bytes({8, 9}));

    // Removed: the group is inactive at the removing epoch; a Welcome at exactly that epoch
    // joins, an earlier one does not.
    auto removal = commit_and_merge(alice, "r", {remove(1), add(bob, true)});
    {
        auto p = bob.provider();
        auto g = rooms::group_in(p, bob.conn(), "r");
        // Processing only stages the removal; merging it moves bob's group from epoch 2 to 3 and
        // makes it inactive. The test does not set must_rejoin here, so the inactive group alone
        // is what makes a new Welcome needed.
        auto processed = g->process(p, message_of(removal.commit));
        ASSERT_TRUE(processed) << processed.error().message();
        ASSERT_TRUE(
            g->merge_staged_commit(p, std::move(std::get<mls::StagedCommit>(processed->content))));
        EXPECT_FALSE(g->active());
        EXPECT_EQ(g->epoch(), 3u);
    }
    EXPECT_FALSE(*bob.welcome_is_redundant("r"));
    state = state_of(bob);
    // Leads to epoch 2, behind the 3 at which the inactive group stands.
    auto older = bob.join_room("r", "r", rejoin.welcome, 10, rejoin.commit, all_vouched);
    ASSERT_FALSE(older);
    EXPECT_EQ(older.error().message(), "store: joining r again must lead to a later epoch than 3");
    EXPECT_EQ(state_of(bob), state);
    // Leads to epoch 3, the same as the inactive group's. An active group needs a later epoch, but
    // for an inactive one an equal epoch is enough, because the commit that removes a device can
    // also add it back.
    auto back = bob.join_room("r", "r", removal.welcome, 12, removal.commit, all_vouched);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*bob.welcome_is_redundant("r"));
    EXPECT_EQ(*bob.next_seq("r"), 12u);
}

TEST_F(JoinRoom, OwnKeyChangesTakenButNotReadKeepTheirWelcomes) {
    auto alice = device(dir, "a.db", "alice/laptop");
    auto bob = device(dir, "b.db", "bob/desk");
    auto carol = device(dir, "c.db", "carol/pc");
    auto dan = device(dir, "d.db", "dan/pc");
    rooms_fixture::make_group(alice, "r");
    auto first = commit_and_merge(alice, "r", {add(bob, true)});
    ASSERT_TRUE(bob.join_room("r", "r", first.welcome, 2, first.commit, all_vouched));

    // A room this device knows without a group (here with an unsent key change) gets its
    // group and its read position.
    ASSERT_TRUE(carol.conn().run("INSERT INTO rooms (id, name) VALUES ('r', 'kept name')"));
    insert_outbox(carol, "c0", "change", std::nullopt);
    auto adds_carol = commit_and_merge(alice, "r", {add(carol)});
    auto carol_joined =
        carol.join_room("r", "r", adds_carol.welcome, 3, adds_carol.commit, all_vouched);
    ASSERT_TRUE(carol_joined) << carol_joined.error().message();
    // The join was given the name "r", yet the stored name stays. There was no read position
    // before, so nothing counts as missed and no gap is written.
    EXPECT_EQ(carol_joined->dropped_changes, std::vector<std::string>{"c0"});
    EXPECT_EQ(*carol.next_seq("r"), 3u);
    EXPECT_EQ(texts(carol, "SELECT name FROM rooms"), std::vector<std::string>{"kept name"});
    EXPECT_EQ(texts(carol, "SELECT count(*) FROM gaps"), std::vector<std::string>{"0"});

    // bob's key change the relay took, whose newcomers were not recorded.
    insert_outbox(bob, "c-taken", "change", 7, Bytes{9, 9});
    ASSERT_TRUE(bob.conn().run("UPDATE room_sync SET must_rejoin = 1 WHERE room = 'r'"));
    // Built before the state is dumped, because asking bob's store for a key package can write to
    // it.
    auto rejoin = commit_and_merge(alice, "r", {remove(1), add(bob, true)});
    auto state = state_of(bob);
    // Place 7 lies before the new position 9, so this row's Welcome has to move to the welcomes
    // table, which needs an identity to deliver to. The whole join is refused rather than lose it.
    auto unnamed = bob.join_room("r", "r", rejoin.welcome, 9, rejoin.commit, all_vouched);
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error().message(),
              "store: the key change at place 7 in r has a Welcome but no newcomer recorded; it "
              "cannot be kept for delivery");
    EXPECT_EQ(state_of(bob), state);

    // With bob's own commit still pending, its newcomers are the ones it adds.
    {
        auto p = bob.provider();
        auto g = rooms::group_in(p, bob.conn(), "r");
        EXPECT_EQ(*rooms::added_in_pending(p, *g), std::vector<std::string>{});
        mls::CommitOptions options;
        options.proposals = {add(dan)};
        // Left unmerged, so the group itself can now name the newcomer that the outbox row lacks.
        // Before this commit the same question gave an empty list, not an error.
        ASSERT_TRUE(g->commit(p, options));
        EXPECT_EQ(*rooms::added_in_pending(p, *g), std::vector<std::string>{"dan/pc"});
    }
    auto joined = bob.join_room("r", "r", rejoin.welcome, 9, rejoin.commit, all_vouched);
    ASSERT_TRUE(joined) << joined.error().message();
    EXPECT_TRUE(joined->dropped_changes.empty());
    // Only the name dan/pc comes from the pending commit; the bytes 0909 are those stored in the
    // outbox row.
    EXPECT_EQ(texts(bob, "SELECT room || '|' || seq || '|' || to_identity || '|' || hex(bytes) "
                         "FROM welcomes"),
              std::vector<std::string>{"r|7|dan/pc|0909"});
    EXPECT_EQ(texts(bob, "SELECT count(*) FROM outbox"), std::vector<std::string>{"0"});
}

} // namespace
