/*
 * These tests run a room through a key change that some of its devices cannot follow, then check
 * how one stuck device builds a replacement group and the others move into it. The usual path is
 * save_repair_secret_in at the stuck place, start_repair, then finish_repair on the repairing
 * device and join_repair on the devices that were added. The order matters, because the secret has
 * to be taken while the group is still in the epoch before the key change. Devices share no state
 * except the bytes passed between them, and each has its own database in a temporary directory.
 * The refusal tests compare table snapshots from before and after a call, to show that a refused
 * step writes nothing.
 */
#include "core/rooms/repair.h"

#include "core/records/agent.h"
#include "core/rooms/key_changes.h"
#include "core/rooms/log_apply.h"
#include "core/rooms/room_check.h"
#include "core/rooms/room_sync.h"
#include "core/store/store.h"
#include "core/store/wallclock.h"
#include "core/testing/rooms_fixture.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

namespace {

using rooms_fixture::Bytes;
using rooms_fixture::device;
using rooms_fixture::mls_rows;
using rooms_fixture::table_counts;
using store::Store;
using store::StoreError;
using test_support::TempDir;

// The room id also serves, byte for byte, as the id of the room's first MLS group, which is why
// the tests turn this string into Bytes when they look for the old group.
const std::string kRepairRoom = "r";
// This is also the read position given to the devices in the setups, so the key change is the next
// entry they have to read.
constexpr std::uint64_t kP = 5; // the key change carol cannot follow
// It lies beyond kP + 1 on purpose: places 5, 6 and 7 come before the repair, so a finish has a
// real stretch of entries to pass over.
constexpr std::uint64_t kS = 8; // where the relay places carol's repair

const std::string kAgent = "carol/agent.0123456789ab.pc";

// The clock held at the moment the test starts.
struct FixedClock {
    // The real time is read in the member initializer, before the constructor body installs the
    // override, so the held value is a true current time.
    std::int64_t ms = *wallclock::now_ms();
    FixedClock() {
        // The lambda keeps its own copy of the value instead of pointing at this object.
        wallclock::set_clock_for_tests([ms = ms] { return ms; });
    }
    // Setting an empty function takes the override away again, so the held time does not leak into
    // tests that run later in the same process.
    ~FixedClock() { wallclock::set_clock_for_tests({}); }
};

// A failed parse marks the test as failed but still returns the message as far as it was filled,
// because a function with a return value cannot use ASSERT.
mls::MLSMessage decode(const Bytes &bytes) {
    mls::Reader r(bytes);
    mls::MLSMessage m;
    EXPECT_TRUE(mls::read(r, m));
    return m;
}

// Accepts every member, so that a refusal in a test that passes it comes from some other check
// than the vouching one.
bool vouch_all(const room_check::Added &) {
    return true;
}

// The position is the next place to be read, not the last one read. ASSERT here leaves only this
// helper; the calling test goes on with a failure recorded.
void set_next(Store &s, std::uint64_t position) {
    ASSERT_TRUE(room_sync::set_next_in(s.conn(), kRepairRoom, position));
}

// Saves the repair secret of the key change at `place` as reading does before applying it.
void save_secret(Store &s, std::uint64_t place, const std::string &sender) {
    auto p = s.provider();
    auto secret = rooms::save_repair_secret_in(p, s.conn(), kRepairRoom, place, sender);
    ASSERT_TRUE(secret) << secret.error().message();
    EXPECT_EQ(secret->size(), 32u);
}

// Saves the secret, then applies another member's commit.
void follow(Store &s, const Bytes &commit, std::uint64_t place, const std::string &sender) {
    auto tx = db::Transaction::immediate(s.conn());
    ASSERT_TRUE(tx);
    save_secret(s, place, sender);
    auto p = s.provider();
    auto g = rooms::group_in(p, s.conn(), kRepairRoom);
    ASSERT_TRUE(g) << g.error().message();
    auto processed = g->process(p, decode(commit));
    ASSERT_TRUE(processed) << processed.error().message();
    // std::get throws if the message turns out to be anything but a commit, which ends the test at
    // once instead of merging nothing.
    auto staged = std::get<mls::StagedCommit>(std::move(processed->content));
    ASSERT_TRUE(g->merge_staged_commit(p, std::move(staged)));
    ASSERT_TRUE(tx->commit());
    set_next(s, place + 1);
}

// An application message of the room's current group.
Bytes say(Store &s, const std::string &text) {
    auto p = s.provider();
    auto g = rooms::group_in(p, s.conn(), kRepairRoom);
    EXPECT_TRUE(g) << g.error().message();
    auto m = g->protect(p, Bytes(text.begin(), text.end()));
    EXPECT_TRUE(m) << m.error().message();
    return *mls::encode(*m);
}

// A message that cannot be processed comes back as text starting with "<refused: ", so one
// comparison covers both outcomes and a failure shows the reason.
std::string hear(Store &s, const Bytes &message) {
    auto p = s.provider();
    auto g = rooms::group_in(p, s.conn(), kRepairRoom);
    EXPECT_TRUE(g) << g.error().message();
    auto processed = g->process(p, decode(message));
    if (!processed)
        return "<refused: " + processed.error().message() + ">";
    const auto &data = std::get<mls::ApplicationMessage>(processed->content).data;
    return std::string(data.begin(), data.end());
}

// The waiting row reading writes for a repair entry, with the sender the relay named.
void wait_for(Store &s, const rooms::RepairGroup &group, const std::string &by,
              std::int64_t epoch_shift = 0) {
    ASSERT_TRUE(s.conn().run(
        "INSERT INTO waiting_repairs (room, seq, at, group_id, epoch, confirmation_tag, "
        "by_identity) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(room) DO UPDATE SET seq = "
        "excluded.seq, at = excluded.at, group_id = excluded.group_id, epoch = excluded.epoch, "
        "confirmation_tag = excluded.confirmation_tag, by_identity = excluded.by_identity",
        kRepairRoom, static_cast<std::int64_t>(kS), static_cast<std::int64_t>(kP), group.group_id,
        static_cast<std::int64_t>(group.epoch) + epoch_shift, group.confirmation_tag, by));
}

// Each row becomes one string with its columns joined by "|", and NULL is written out, so that it
// differs from an empty text. Integers come out as their digits, for example "9|bob/desk". Blob
// columns should go through hex() in the query.
std::vector<std::string> text_rows(Store &s, const std::string &sql) {
    std::vector<std::string> out;
    auto st = s.conn().query(sql);
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->each([&](db::Statement &row) {
        std::string line;
        for (int i = 0; i < row.column_count(); ++i)
            line += (i ? "|" : "") + (row.is_null(i) ? std::string("NULL") : row.text(i));
        out.push_back(line);
    }));
    return out;
}

// Every row of the tables a join or finish may touch, to see that a refusal left them alone.
std::vector<std::string> room_rows(Store &s) {
    std::vector<std::string> out;
    for (const char *sql :
         {"SELECT room, hex(group_id) FROM room_groups", "SELECT * FROM room_sync",
          "SELECT * FROM room_trust",
          "SELECT room, seq, hex(group_id), epoch, by_identity FROM "
          "waiting_repairs",
          "SELECT room, seq, at, left_out, by_identity FROM repairs", "SELECT * FROM unreadable",
          "SELECT room, seq, to_identity FROM welcomes", "SELECT room, seq FROM own_entries",
          "SELECT room, hex(group_id), at, added FROM pending_repairs",
          "SELECT room, seq, members, sender FROM repair_secrets"})
        for (auto &row : text_rows(s, sql))
            out.push_back(std::string(sql).substr(0, 40) + ": " + row);
    return out;
}

// alice creates the room and adds bob, carol, dave and carol's agent; dave's key change at P
// is followed by the agent, while alice, bob and carol save its secret and are stuck there.
struct Repaired : ::testing::Test {
    // The clock comes first, so it is held before any store is opened and released after they are
    // all closed. The directory likewise outlives the stores whose files it holds.
    FixedClock clock;
    TempDir dir;
    Store a = device(dir, "a.db", "alice/laptop");
    Store b = device(dir, "b.db", "bob/desk");
    Store c = device(dir, "c.db", "carol/pc");
    Store d = device(dir, "d.db", "dave/phone");
    Store g = device(dir, "g.db", kAgent);

    // The order of the steps is what makes the devices agree: everyone reaches the same epoch with
    // the same five members first, and only then does dave commit. A secret saved earlier or after
    // the merge would belong to another epoch, and the kept members could not meet in the repaired
    // group.
    void SetUp() override {
        ASSERT_TRUE(a.create_room(kRepairRoom, kRepairRoom));
        std::vector<Bytes> kps{*b.key_package(), *c.key_package(), *d.key_package(),
                               *g.key_package()};
        auto change = a.send_change(kRepairRoom, "ch1", kps, {}, 0);
        ASSERT_TRUE(change) << change.error().message();
        {
            // alice confirms her own change directly and empties the outbox, since no relay
            // answers here. Without this she would still be in the group as it was before the
            // others were added, and would save a different member list.
            auto tx = db::Transaction::immediate(a.conn());
            auto p = a.provider();
            ASSERT_TRUE(rooms::confirm_in(p, a.conn(), kRepairRoom));
            ASSERT_TRUE(a.conn().run("DELETE FROM outbox"));
            ASSERT_TRUE(tx->commit());
        }
        for (Store *s : {&b, &c, &d, &g}) {
            rooms_fixture::join_from(*s, kRepairRoom, *change->welcome);
            set_next(*s, kP);
        }
        // alice made the room and did not join from the Welcome, so her position is set apart from
        // the loop.
        set_next(a, kP);

        auto p = d.provider();
        auto group = rooms::group_in(p, d.conn(), kRepairRoom);
        ASSERT_TRUE(group);
        mls::CommitOptions options;
        // The commit carries no proposals. The path gives it fresh key material, so it is a pure
        // key change that leaves the members as they are.
        options.force_path = true;
        auto out = group->commit(p, options);
        ASSERT_TRUE(out) << out.error().message();
        ASSERT_TRUE(group->merge_pending_commit(p));
        auto commit = *mls::encode(out->commit);
        // The agent saves the secret as well as merging the commit, so holding a repair secret
        // does not by itself mean that a device is stuck.
        follow(g, commit, kP, "dave/phone");
        // These three never process the commit. They stay in the old epoch, with only the secret
        // to show for place 5.
        for (Store *s : {&a, &b, &c})
            save_secret(*s, kP, "dave/phone");
    }

    // carol's repair for alice and bob.
    store::RepairStart start() {
        std::vector<Bytes> kps{*a.key_package(), *b.key_package()};
        auto started = c.start_repair(kRepairRoom, kP, kps);
        EXPECT_TRUE(started) << started.error().message();
        return *started;
    }

    // Reads the group's id, epoch, members and confirmation tag from the public GroupInfo alone,
    // with no store, as a device does that has not joined yet.
    rooms::RepairGroup group_of(const store::RepairStart &started) {
        auto info = rooms::repair_group_info(started.group_info);
        EXPECT_TRUE(info) << info.error().message();
        return *info;
    }
};

TEST_F(Repaired, TheKeptMembersJoinWithTheirOwnSecretsAndTalk) {
    // The context comes from what was saved with the secret, so it lists the members just before
    // the key change, including dave and the agent, whom the repair will leave out.
    auto ctx = c.repair_context(kRepairRoom, kP);
    ASSERT_TRUE(ctx) << ctx.error().message();
    EXPECT_EQ(ctx->members, (std::vector<std::string>{"alice/laptop", "bob/desk", "carol/pc",
                                                      "dave/phone", kAgent}));
    EXPECT_EQ(ctx->sender, "dave/phone");

    auto started = start();
    auto group = group_of(started);
    EXPECT_EQ(group.group_id, started.group_id);
    EXPECT_EQ(group.group_id.size(), 16u);
    // The new group is created at epoch 0, and the commit that adds alice and bob brings it to 1.
    EXPECT_EQ(group.epoch, 1u);
    EXPECT_EQ(group.members, (std::vector<std::string>{"carol/pc", "alice/laptop", "bob/desk"}));
    // The first test is for a database error and the second for an absent row.
    auto pending = rooms::pending_repair_in(c.conn(), kRepairRoom);
    ASSERT_TRUE(pending && *pending);
    EXPECT_EQ((*pending)->added, (std::vector<std::string>{"alice/laptop", "bob/desk"}));
    EXPECT_EQ((*pending)->at, kP);
    // Until it is finished the room keeps its old group.
    EXPECT_EQ(*rooms::room_group_id_in(c.conn(), kRepairRoom),
              Bytes(kRepairRoom.begin(), kRepairRoom.end()));

    // The arguments are the place of the repair, the place being repaired, and the sender.
    // Finishing switches the room to the new group, records places 5 to 7 as passed over and sets
    // the next place to 9.
    ASSERT_TRUE(c.finish_repair(kRepairRoom, kS, kP, "carol/pc"));
    EXPECT_EQ(*rooms::room_group_id_in(c.conn(), kRepairRoom), started.group_id);
    EXPECT_EQ(*c.next_seq(kRepairRoom), kS + 1);
    EXPECT_EQ(text_rows(c, "SELECT seq, reason FROM unreadable ORDER BY seq"),
              (std::vector<std::string>{"5|passed over: the room was repaired at 8",
                                        "6|passed over: the room was repaired at 8",
                                        "7|passed over: the room was repaired at 8"}));
    // The Welcomes are filed under 9, the place after the repair, with one row for each added
    // device in the order of the key packages.
    EXPECT_EQ(text_rows(c, "SELECT seq, to_identity FROM welcomes ORDER BY id"),
              (std::vector<std::string>{"9|alice/laptop", "9|bob/desk"}));
    EXPECT_EQ(text_rows(c, "SELECT seq FROM own_entries"), std::vector<std::string>{"8"});
    EXPECT_EQ(**c.conn().query_int("SELECT count(*) FROM pending_repairs"), 0);
    EXPECT_EQ(**c.conn().query_int("SELECT count(*) FROM room_trust"), 0);
    auto history = c.repairs(kRepairRoom);
    ASSERT_TRUE(history);
    // The left-out list is the saved members less those of the new group: five members minus
    // carol, alice and bob leaves dave and the agent. The time can be compared exactly because the
    // clock is held.
    EXPECT_EQ(*history,
              (std::vector<store::Repair>{{kS, kP, {"dave/phone", kAgent}, "carol/pc", clock.ms}}));

    // alice has no trust row; bob has one from when alice added it.
    ASSERT_TRUE(b.conn().run("INSERT INTO room_trust (room, confirmed, added_by) VALUES (?1, 1, "
                             "'alice')",
                             kRepairRoom));
    for (Store *s : {&a, &b}) {
        wait_for(*s, group, "carol/pc");
        EXPECT_EQ(**s->waiting_repair(kRepairRoom), (store::RepairWait{kS, kP}));
        // Joining needs both the waiting row, which names the expected group and sender, and the
        // secret this device saved itself at place 5.
        auto joined = s->join_repair(kRepairRoom, started.welcome, vouch_all);
        ASSERT_TRUE(joined) << joined.error().message();
        EXPECT_EQ(*s->waiting_repair(kRepairRoom), std::nullopt);
        EXPECT_EQ(*s->next_seq(kRepairRoom), kS + 1);
        EXPECT_FALSE(*s->must_rejoin(kRepairRoom));
        EXPECT_EQ(*rooms::room_group_id_in(s->conn(), kRepairRoom), started.group_id);
        EXPECT_EQ(*s->members(kRepairRoom),
                  (std::vector<std::string>{"alice/laptop", "bob/desk", "carol/pc"}));
        EXPECT_EQ(*s->repairs(kRepairRoom), *history);
        // Nothing is passed over on a joining device, and its old group is gone.
        EXPECT_EQ(**s->conn().query_int("SELECT count(*) FROM unreadable"), 0);
        auto sp = s->provider();
        // The load succeeds but finds nothing, which is different from a database error; hence the
        // two checks.
        auto old = mls::Group::load(sp, Bytes(kRepairRoom.begin(), kRepairRoom.end()));
        ASSERT_TRUE(old);
        EXPECT_FALSE(*old);
    }
    // A new trust row starts unconfirmed and names the person who made the repair, taken from
    // "carol/pc" without the device part.
    EXPECT_EQ(text_rows(a, "SELECT confirmed, added_by FROM room_trust"),
              std::vector<std::string>{"0|carol"});
    // An existing row keeps who first added the device, but falls back from confirmed 1 to 0,
    // because the room now rests on a new group.
    EXPECT_EQ(text_rows(b, "SELECT confirmed, added_by FROM room_trust"),
              std::vector<std::string>{"0|alice"});
    // Every device stored the same pre-shared key under the same id.
    for (Store *s : {&a, &b, &c})
        EXPECT_EQ(text_rows(*s, "SELECT psk_id FROM mls_psks"),
                  std::vector<std::string>{"quendal repair:r:5"});

    // Messages go both ways, since reading carol's message shows only that alice and bob share her
    // epoch, while alice's answer shows that her own leaf works for the others too.
    auto hello = say(c, "hello");
    EXPECT_EQ(hear(a, hello), "hello");
    EXPECT_EQ(hear(b, hello), "hello");
    auto back = say(a, "back");
    EXPECT_EQ(hear(b, back), "back");
    EXPECT_EQ(hear(c, back), "back");
    // dave, left out, cannot read the repaired room.
    EXPECT_TRUE(hear(d, hello).starts_with("<refused")) << hear(d, hello);
}

// A device that cannot join stays waiting, with every MLS and room row as it was.
TEST_F(Repaired, RefusedJoinsLeaveTheDeviceWaitingAndUnchanged) {
    // A repair made by carol's agent, for alice and bob.
    std::vector<Bytes> agent_kps{*a.key_package(), *b.key_package()};
    // Starting does not look at what kind of identity the device has. The agent gets through here,
    // and it is the finishing and joining sides that refuse it.
    auto by_agent = g.start_repair(kRepairRoom, kP, agent_kps);
    ASSERT_TRUE(by_agent) << by_agent.error().message();

    // A repair by carol that brings in erin, who was never in the room: carol's own saved list
    // is altered to let it through, the members alice saved are not.
    auto e = device(dir, "e.db", "erin/pc");
    // The true list is kept, both to put carol's row back and to restore alice's after each case.
    auto members = c.conn().query_text("SELECT members FROM repair_secrets WHERE seq = ?1",
                                       static_cast<std::int64_t>(kP));
    ASSERT_TRUE(c.conn().run("UPDATE repair_secrets SET members = ?1",
                             std::string(R"(["alice/laptop","bob/desk","carol/pc","erin/pc"])")));
    std::vector<Bytes> rogue_kps{*a.key_package(), *e.key_package(), *b.key_package()};
    auto outsider = c.start_repair(kRepairRoom, kP, rogue_kps);
    ASSERT_TRUE(outsider) << outsider.error().message();
    // An open repair would make the later start() fail, so this one is dropped. Its Welcome and
    // GroupInfo stay usable as bytes in `outsider`.
    ASSERT_TRUE(c.drop_repair(kRepairRoom));
    ASSERT_TRUE(c.conn().run("UPDATE repair_secrets SET members = ?1", **members));

    // A repair by a member whose identity is no person's device, taken for a member by the
    // members alice saved (altered for the case).
    auto odd = device(dir, "o.db", "carol");
    rooms_fixture::make_group(odd, kRepairRoom);
    ASSERT_TRUE(odd.conn().run("INSERT INTO repair_secrets (room, seq, secret, members, sender) "
                               "VALUES (?1, ?2, ?3, ?4, 'dave/phone')",
                               kRepairRoom, static_cast<std::int64_t>(kP),
                               **c.conn().row("SELECT secret FROM repair_secrets",
                                              [](db::Statement &st) { return st.blob(0); }),
                               **members));
    std::vector<Bytes> odd_kps{*a.key_package(), *b.key_package()};
    auto unparsed = odd.start_repair(kRepairRoom, kP, odd_kps);
    ASSERT_TRUE(unparsed) << unparsed.error().message();

    auto started = start();
    // carol takes the repaired group as her room's group now, so that she can send in it at the
    // end of the test.
    ASSERT_TRUE(c.finish_repair(kRepairRoom, kS, kP, "carol/pc"));
    auto honest = group_of(started);

    struct Case {
        const char *name;
        // Runs before the snapshots are taken, so its own writes are not counted as changes made
        // by the join. An ASSERT inside it leaves only the lambda.
        std::function<void()> arrange;
        const Bytes *welcome;
        std::function<bool(const room_check::Added &)> vouch;
        StoreError expected;
    };
    // Kept because one case deletes alice's row, and the cases after it need the secret again.
    auto secret = a.conn().row("SELECT secret FROM repair_secrets",
                               [](db::Statement &st) { return st.blob(0); });
    ASSERT_TRUE(secret && *secret);
    auto wait_honest = [&](const std::string &by, std::int64_t shift = 0) {
        // The sender and shift are captured by copy, as the parameters are gone when the case
        // runs; the stores and `honest` outlive the cases and are captured by reference.
        return [&, by, shift] { wait_for(a, honest, by, shift); };
    };
    // Each case breaks one link between the waiting row, the Welcome, the saved secret and the
    // saved members. The two agent cases differ in where the agent appears: in one the waiting row
    // names it while carol signed, in the other the row names carol while the agent signed. The
    // vouching case passes only alice, so the message lists the others in group order, carol
    // before bob.
    std::vector<Case> cases{
        {"no waiting row", [&] { ASSERT_TRUE(a.conn().run("DELETE FROM waiting_repairs")); },
         &started.welcome, vouch_all,
         StoreError::db("room r is not waiting for a repair's Welcome")},
        {"no secret",
         [&] {
             wait_for(a, honest, "carol/pc");
             ASSERT_TRUE(a.conn().run("DELETE FROM repair_secrets"));
         },
         &started.welcome, vouch_all,
         StoreError::db("no repair secret for r at place 5: this device cannot join the repaired "
                        "room")},
        {"another epoch", wait_honest("carol/pc", 1), &started.welcome, vouch_all,
         StoreError::db("the Welcome is not the repaired group of room r that its entry names")},
        {"another group", [&] { wait_for(a, group_of(*by_agent), "carol/pc"); }, &started.welcome,
         vouch_all,
         StoreError::db("the Welcome is not the repaired group of room r that its entry names")},
        {"the server names an agent", wait_honest(kAgent), &started.welcome, vouch_all,
         StoreError::refused("an agent key does not change who is in a room")},
        {"signed by an agent", [&] { wait_for(a, group_of(*by_agent), "carol/pc"); },
         &by_agent->welcome, vouch_all,
         StoreError::refused("an agent key does not change who is in a room")},
        {"signed by another member", wait_honest("bob/desk"), &started.welcome, vouch_all,
         StoreError::refused("the repair of r is signed by carol/pc, not by bob/desk, whom the "
                             "server names as its sender")},
        {"an outsider added", [&] { wait_for(a, group_of(*outsider), "carol/pc"); },
         &outsider->welcome, vouch_all,
         StoreError::refused("the repaired room has members who were not in room r just before "
                             "the key change at place 5: erin/pc")},
        {"members not vouched", wait_honest("carol/pc"), &started.welcome,
         [](const room_check::Added &m) { return m.identity == "alice/laptop"; },
         StoreError::db("the repaired room has members not vouched for by their account key: "
                        "carol/pc, bob/desk")},
        {"not a Welcome", wait_honest("carol/pc"), &started.group_info, vouch_all,
         StoreError::db("not a Welcome")},
        {"signed by no person's device",
         [&] {
             wait_for(a, group_of(*unparsed), "carol");
             // "carol" is put into alice's saved list so that the check for outsiders passes and
             // the identity itself is what gets refused.
             ASSERT_TRUE(
                 a.conn().run("UPDATE repair_secrets SET members = "
                              "'[\"alice/laptop\",\"bob/desk\",\"carol\",\"dave/phone\"]'"));
         },
         &unparsed->welcome, vouch_all,
         StoreError::refused("the repair of r is signed by a key that is not a person's device: " +
                             agent::parse_identity("carol").error())},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        k.arrange();
        auto mls_before = mls_rows(a);
        auto rows_before = room_rows(a);
        auto counts_before = table_counts(a);
        auto r = a.join_repair(kRepairRoom, *k.welcome, k.vouch);
        // Stopping here also avoids asking a successful result for its error below.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), k.expected) << r.error().message();
        EXPECT_EQ(mls_rows(a), mls_before);
        EXPECT_EQ(room_rows(a), rows_before);
        EXPECT_EQ(table_counts(a), counts_before);
        // Put back what the case took away or changed.
        if (**a.conn().query_int("SELECT count(*) FROM repair_secrets") == 0) {
            ASSERT_TRUE(a.conn().run("INSERT INTO repair_secrets (room, seq, secret, members, "
                                     "sender) VALUES (?1, ?2, ?3, ?4, 'dave/phone')",
                                     kRepairRoom, static_cast<std::int64_t>(kP), **secret,
                                     **members));
        }
        // Undoes the last case's change to the list. For the other cases it writes the value that
        // is already there.
        ASSERT_TRUE(a.conn().run("UPDATE repair_secrets SET members = ?1", **members));
    }

    // The agent followed the key change: it takes no part in its repair, whatever it was told.
    wait_for(g, honest, "carol/pc");
    auto g_before = mls_rows(g);
    auto g_rows = room_rows(g);
    EXPECT_EQ(g.join_repair(kRepairRoom, started.welcome, vouch_all).error(),
              StoreError::refused("this device followed the key change at place 5 of room r; it "
                                  "takes no part in its repair"));
    EXPECT_EQ(mls_rows(g), g_before);
    EXPECT_EQ(room_rows(g), g_rows);

    // Still waiting, alice joins carol's repair once it is the one named.
    wait_for(a, honest, "carol/pc");
    // This Welcome was already refused in several cases above. Joining with it now also shows that
    // those refusals did not use up the key package it was made for.
    auto joined = a.join_repair(kRepairRoom, started.welcome, vouch_all);
    ASSERT_TRUE(joined) << joined.error().message();
    EXPECT_EQ(hear(a, say(c, "through")), "through");
}

TEST_F(Repaired, StartingRefusesWhatCannotBeARepairAndLeavesNothing) {
    auto e = device(dir, "e.db", "erin/pc");
    struct Case {
        const char *name;
        std::uint64_t at;
        std::vector<Bytes> kps;
        StoreError expected;
        bool whole_text = true; // else the text begins with the expected one
    };
    // The place is looked up as given, so kP + 1 asks for place 6, where carol saved nothing.
    // carol is in her own saved list, yet adding herself is refused with the same words as an
    // outsider, since she is already in the new group as its creator. The last case compares only
    // the beginning, as the rest of the text comes from the parser.
    std::vector<Case> cases{
        {"nobody added",
         kP,
         {},
         StoreError::db("the repair of r added nobody, so it has no Welcome")},
        {"no secret",
         kP + 1,
         {*a.key_package()},
         StoreError::db("no repair secret for r at place 6: this device was not in the room just "
                        "before that key change")},
        {"an outsider",
         kP,
         {*a.key_package(), *e.key_package()},
         StoreError::refused("the repair of r would add erin/pc, who was not in the room just "
                             "before the key change at place 5")},
        {"this device itself",
         kP,
         {*c.key_package()},
         StoreError::refused("the repair of r would add carol/pc, who was not in the room just "
                             "before the key change at place 5")},
        {"not a key package", kP, {Bytes{1, 2, 3}}, StoreError::db("not an MLS message: "), false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        auto mls_before = mls_rows(c);
        auto rows_before = room_rows(c);
        auto r = c.start_repair(kRepairRoom, k.at, k.kps);
        ASSERT_FALSE(r);
        if (k.whole_text)
            EXPECT_EQ(r.error(), k.expected) << r.error().message();
        else
            EXPECT_TRUE(r.error().message().starts_with(k.expected.message()))
                << r.error().message();
        EXPECT_EQ(mls_rows(c), mls_before);
        EXPECT_EQ(room_rows(c), rows_before);
    }

    // One repair at a time; a dropped one leaves no group behind, and each has its own id.
    auto first = start();
    // The key packages here are valid, so the open repair is the only reason to refuse.
    EXPECT_EQ(c.start_repair(kRepairRoom, kP, std::vector<Bytes>{*a.key_package()}).error(),
              StoreError::db("a repair of r is already started and not finished"));
    ASSERT_TRUE(c.drop_repair(kRepairRoom));
    EXPECT_EQ(c.drop_repair(kRepairRoom).error(), StoreError::db("no repair of r is started"));
    auto cp = c.provider();
    auto loaded = mls::Group::load(cp, first.group_id);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);
    // The place and the members are the same as in the first start, so the differing ids show that
    // the group id is not derived from them.
    auto second = start();
    EXPECT_NE(first.group_id, second.group_id);

    // Finishing: only a person's device, only the started place.
    auto rows_before = room_rows(c);
    EXPECT_EQ(c.finish_repair(kRepairRoom, kS, kP, kAgent).error(),
              StoreError::refused("an agent key does not change who is in a room"));
    EXPECT_EQ(c.finish_repair(kRepairRoom, kS, kP + 1, "carol/pc").error(),
              StoreError::db("the started repair of r is at place 5, not 6"));
    EXPECT_EQ(room_rows(c), rows_before);
    EXPECT_EQ(c.finish_repair("other", kS, kP, "carol/pc").error(),
              StoreError::db("no repair of other is started"));

    // Finishing at the read position itself passes nothing over.
    set_next(c, kS);
    ASSERT_TRUE(c.finish_repair(kRepairRoom, kS, kP, "carol/pc"));
    EXPECT_EQ(**c.conn().query_int("SELECT count(*) FROM unreadable"), 0);
}

// A key change framed as PrivateMessage is refused by every reader, yet it moves the room's
// epoch: the readers are stuck at it with its repair secret kept, and one of them repairs the
// room for the other.
TEST(RepairPrivateCommit, TheReadersAreStuckAndRepairTheRoom) {
    FixedClock clock;
    TempDir dir;
    Store a = device(dir, "a.db", "alice/laptop");
    Store b = device(dir, "b.db", "bob/desk");
    Store c = device(dir, "c.db", "carol/pc");
    // Reports no findings for any text, so the content check does not affect how the entries are
    // applied.
    const store::IncomingCheck no_findings = [](const std::vector<std::string> &) { return false; };
    // alice's client frames its handshake messages as PrivateMessage.
    mls::GroupConfig config = rooms::room_group_config();
    config.handshake_wire_format = mls::wire_format::private_message;
    // The room row is written by hand and the group created directly, because the group needs a
    // configuration of its own with the other handshake framing.
    ASSERT_TRUE(a.conn().run("INSERT INTO rooms (id, name) VALUES (?1, ?1)", kRepairRoom));
    auto ap = a.provider();
    auto me = rooms::me(a.conn());
    ASSERT_TRUE(me) << me.error().message();
    auto group = mls::Group::create(ap, ap.suite(), Bytes(kRepairRoom.begin(), kRepairRoom.end()),
                                    me->credential, me->signature_key,
                                    rooms::room_leaf_options(std::time(nullptr)), config);
    ASSERT_TRUE(group) << group.error().message();
    mls::CommitOptions adds;
    for (Store *s : {&b, &c})
        adds.proposals.push_back(
            mls::Proposal{mls::Add{rooms_fixture::key_package_of(*s->key_package())}});
    auto added = group->commit(ap, adds);
    ASSERT_TRUE(added) << added.error().message();
    // alice must merge the adds before she commits again, so that her key change is made in the
    // epoch bob and carol enter through the Welcome.
    ASSERT_TRUE(group->merge_pending_commit(ap));
    for (Store *s : {&b, &c}) {
        // The commit returns a bare Welcome, so it is wrapped as a full MLS message before it is
        // encoded for joining.
        rooms_fixture::join_from(*s, kRepairRoom,
                                 *mls::encode(mls::MLSMessage{mls::mls10, *added->welcome}));
        set_next(*s, kP);
    }
    mls::CommitOptions empty;
    empty.force_path = true;
    auto change = group->commit(ap, empty);
    ASSERT_TRUE(change) << change.error().message();
    // Guards the premise of the test: if the configuration did not take effect, the readers would
    // accept the commit and nothing below would be tested.
    ASSERT_TRUE(std::holds_alternative<mls::PrivateMessage>(change->commit.message));
    ASSERT_TRUE(group->merge_pending_commit(ap));
    // The last field is empty for an ordinary entry. In the repair entry further down it holds the
    // place being repaired.
    room_sync::Entry key_change{
        kP, 1000, "alice/laptop", false, *mls::encode(change->commit), std::nullopt, true, {}};

    const std::string refusal =
        "not a room message: a commit or proposal must be sent as a PublicMessage, not a "
        "PrivateMessage";
    // The refusal leaves the read position at 5 and records nothing as unreadable, yet the secret
    // and the members are stored. That row has to outlast the failed apply, as without it neither
    // reader could start or join a repair.
    for (Store *s : {&b, &c}) {
        auto stuck = s->apply(kRepairRoom, {key_change}, vouch_all, no_findings);
        ASSERT_FALSE(stuck);
        EXPECT_EQ(stuck.error(), StoreError::stuck(kRepairRoom, kP, refusal));
        EXPECT_EQ(*s->next_seq(kRepairRoom), kP);
        EXPECT_EQ(
            text_rows(*s, "SELECT seq, members, sender FROM repair_secrets"),
            std::vector<std::string>{R"(5|["alice/laptop","bob/desk","carol/pc"]|alice/laptop)"});
        EXPECT_EQ(**s->conn().query_int("SELECT count(*) FROM unreadable"), 0);
    }

    // Only bob is added, so alice, who made the key change, is left out of the new group.
    auto started = c.start_repair(kRepairRoom, kP, std::vector<Bytes>{*b.key_package()});
    ASSERT_TRUE(started) << started.error().message();
    // The relay places the repair at 6, directly after the key change, and the GroupInfo is the
    // body of the entry.
    room_sync::Entry repair{kP + 1,       1001, "carol/pc", false, started->group_info,
                            std::nullopt, true, kP};
    const std::string passed = "passed over: the room was repaired at 6";
    // The batch begins again with the entry that stuck carol before. Because a repair of that
    // place follows, the entry is now passed over instead of ending the run, and the repair counts
    // as her own since she started it.
    auto own = c.apply(kRepairRoom, {key_change, repair}, vouch_all, no_findings);
    ASSERT_TRUE(own) << own.error().message();
    ASSERT_EQ(own->size(), 2u);
    const auto &over = std::get<room_sync::Applied::Unreadable>((*own)[0]);
    EXPECT_EQ(over.reason, passed);
    EXPECT_EQ(over.place, kP);
    EXPECT_TRUE(std::holds_alternative<room_sync::Applied::Own>((*own)[1]));

    // bob gets the same two entries, but he did not start the repair, so he ends up waiting for
    // its Welcome and changes groups only in join_repair.
    auto waiting = b.apply(kRepairRoom, {key_change, repair}, vouch_all, no_findings);
    ASSERT_TRUE(waiting) << waiting.error().message();
    ASSERT_EQ(waiting->size(), 2u);
    EXPECT_TRUE(std::holds_alternative<room_sync::Applied::RepairWaiting>((*waiting)[1]));
    auto joined = b.join_repair(kRepairRoom, started->welcome, vouch_all);
    ASSERT_TRUE(joined) << joined.error().message();
    EXPECT_EQ(*b.members(kRepairRoom), (std::vector<std::string>{"bob/desk", "carol/pc"}));
    // One past the repair at 6, so reading goes on at 7.
    EXPECT_EQ(*b.next_seq(kRepairRoom), kP + 2);
    EXPECT_EQ(hear(b, say(c, "fixed")), "fixed");
    EXPECT_EQ(hear(c, say(b, "thanks")), "thanks");
}

TEST(RepairSecrets, OnlyTheThreeNewestPlacesAreKept) {
    TempDir dir;
    auto s = device(dir, "a.db", "alice/laptop");
    ASSERT_TRUE(s.create_room(kRepairRoom, kRepairRoom));
    auto p = s.provider();
    std::map<std::uint64_t, crypto::Secret> secrets;
    // Newest means the highest place, not the latest save. After 7, 3 and 9, saving 3 again
    // replaces its row and leaves three; saving 12 makes four, and 3 is dropped although it was
    // saved after 9.
    for (std::uint64_t place : {7, 3, 9, 3, 12}) {
        auto secret = rooms::save_repair_secret_in(p, s.conn(), kRepairRoom, place, "bob/desk");
        ASSERT_TRUE(secret);
        secrets[place] = *secret;
    }
    EXPECT_EQ(text_rows(s, "SELECT seq, members, sender FROM repair_secrets ORDER BY seq"),
              (std::vector<std::string>{R"(7|["alice/laptop"]|bob/desk)",
                                        R"(9|["alice/laptop"]|bob/desk)",
                                        R"(12|["alice/laptop"]|bob/desk)"}));
    // The secret depends on the place, not on when it was taken.
    EXPECT_NE(secrets[7], secrets[9]);
    // Saving a place again gives the same secret, so a device that reads the key change twice
    // still matches the others.
    auto again = rooms::save_repair_secret_in(p, s.conn(), kRepairRoom, 9, "bob/desk");
    EXPECT_EQ(*again, secrets[9]);

    // A place whose row was dropped gives the same error as one that was never saved.
    EXPECT_EQ(s.repair_context(kRepairRoom, 3).error(),
              StoreError::db("no repair secret for r at place 3: this device was not in the room "
                             "just before that key change"));
    ASSERT_TRUE(s.conn().run("UPDATE repair_secrets SET members = NULL, sender = NULL WHERE seq = "
                             "7"));
    // Missing members and sender are not an error; they read as an empty context.
    EXPECT_EQ(*s.repair_context(kRepairRoom, 7), store::RepairContext{});
    // The text is valid JSON but an object, so it is the shape that is refused and not the syntax.
    ASSERT_TRUE(s.conn().run("UPDATE repair_secrets SET members = '{\"a\":1}' WHERE seq = 9"));
    EXPECT_EQ(s.repair_context(kRepairRoom, 9).error(),
              StoreError::db("the saved members of room r at place 9 are damaged: not a list"));
}

TEST(RepairRecords, DamagedAndMissingValuesRead) {
    TempDir dir;
    auto s = device(dir, "a.db", "alice/laptop");
    ASSERT_TRUE(s.create_room(kRepairRoom, kRepairRoom));
    // Absence reads as an empty value and not as an error, for the pending repair, the waiting
    // repair and the history alike.
    EXPECT_EQ(*rooms::pending_repair_in(s.conn(), kRepairRoom), std::nullopt);
    EXPECT_EQ(*s.waiting_repair(kRepairRoom), std::nullopt);
    EXPECT_TRUE(s.repairs(kRepairRoom)->empty());

    ASSERT_TRUE(s.conn().run(
        "INSERT INTO pending_repairs (room, group_id, at, welcome, added) VALUES (?1, x'01', 4, "
        "NULL, NULL)",
        kRepairRoom));
    // A NULL welcome stays absent, while a NULL list of newcomers reads as an empty list.
    EXPECT_EQ(*rooms::pending_repair_in(s.conn(), kRepairRoom),
              (rooms::PendingRepair{{1}, 4, std::nullopt, {}}));
    // This is a proper list whose second entry is a number, which reaches the check of the single
    // entries.
    ASSERT_TRUE(s.conn().run("UPDATE pending_repairs SET added = '[\"a\", 2]'"));
    EXPECT_EQ(rooms::pending_repair_in(s.conn(), kRepairRoom).error(),
              StoreError::db("the repair's newcomers in r are damaged: an entry is not a text"));

    ASSERT_TRUE(s.conn().run("INSERT INTO repairs (room, seq, at, left_out, by_identity, at_ms) "
                             "VALUES (?1, 3, 1, 'x', 'bob/desk', 0)",
                             kRepairRoom));
    // One damaged row fails the whole history instead of being left out of it.
    auto history = s.repairs(kRepairRoom);
    ASSERT_FALSE(history);
    EXPECT_TRUE(history.error().message().starts_with(
        "store: the left-out list of the repair at place 3 in r is damaged: "))
        << history.error().message();

    struct Entry {
        const char *name;
        Bytes bytes;
        std::string prefix;
    };
    auto info = s.group_info(kRepairRoom);
    ASSERT_TRUE(info);
    auto bare = decode(*info);
    // The member tree travels in the extensions. The signature covers them too, so the error about
    // the tree also shows that the tree is looked for before the signature is checked.
    std::get<mls::GroupInfo>(bare.message).extensions.clear();
    auto tampered = decode(*info);
    // The signature covers the confirmation tag, so flipping one bit of it is enough to make the
    // check fail while the message still parses.
    std::get<mls::GroupInfo>(tampered.message).confirmation_tag[0] ^= 1;
    std::vector<Entry> entries{
        {"garbage", {0, 1, 0}, "store: the repair's GroupInfo: "},
        {"a key package", *s.key_package(), "store: the repair entry is not a GroupInfo"},
        {"no tree", *mls::encode(bare), "store: the repair's GroupInfo carries no member tree"},
        {"bad signature", *mls::encode(tampered), "store: the repair's GroupInfo: "},
    };
    for (const auto &e : entries) {
        SCOPED_TRACE(e.name);
        auto r = rooms::repair_group_info(e.bytes);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with(e.prefix)) << r.error().message();
    }
    // The unchanged GroupInfo is accepted, so the refusals above come from the edits. The epoch is
    // 0 because the room was created and nothing has been committed since.
    auto good = rooms::repair_group_info(*info);
    ASSERT_TRUE(good) << good.error().message();
    EXPECT_EQ(good->members, std::vector<std::string>{"alice/laptop"});
    EXPECT_EQ(good->epoch, 0u);
}

} // namespace
