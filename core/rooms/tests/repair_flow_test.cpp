// A room repaired end to end through reading the relay's log: one device is stuck at a key
// change it cannot follow, repairs the room, and the others join the repaired group from what
// reading hands them. Every step reopens the stores it uses from their files.
#include "core/rooms/log_apply.h"

#include "core/records/message.h"
#include "core/store/roles.h"
#include "core/store/store.h"
#include "core/store/wallclock.h"
#include "core/testing/rooms_fixture.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using room_sync::Applied;
using room_sync::Entry;
using rooms_fixture::Bytes;
using rooms_fixture::mls_rows;
using rooms_fixture::table_counts;
using store::Store;
using store::StoreError;
using test_support::TempDir;

const std::string kRoom = "r";
const std::string kAgent = "carol/agent.0123456789ab.pc";
constexpr std::uint64_t kP = 1; // alice's phone adds dave; carol cannot follow
constexpr std::uint64_t kS = 4; // where the relay places carol's repair

const store::IncomingCheck no_findings = [](const std::vector<std::string> &) { return false; };
const room_check::VouchCheck all_vouched = [](const room_check::Added &) { return true; };
// carol has no vouch for dave's key.
const room_check::VouchCheck carol_vouches = [](const room_check::Added &a) {
    return a.identity != "dave/phone";
};

// One line per handled entry, to compare whole pages.
std::string said(const Applied &a) {
    struct {
        std::string operator()(const Applied::Received &r) const {
            if (const auto *p = std::get_if<rooms::Incoming::Posted>(&r.incoming))
                return "post by " + p->message.author + ": " + p->message.text;
            if (const auto *k = std::get_if<rooms::Incoming::KeyChange>(&r.incoming)) {
                std::string out = "key change adding";
                for (const auto &id : k->added)
                    out += " " + id;
                return out;
            }
            return "received";
        }
        std::string operator()(const Applied::Own &o) const {
            return "own " + std::to_string(o.place);
        }
        std::string operator()(const Applied::Unreadable &u) const {
            return "unreadable " + std::to_string(u.place) + ": " + u.reason;
        }
        std::string operator()(const Applied::MustRejoin &m) const {
            return "must rejoin " + std::to_string(m.place);
        }
        std::string operator()(const Applied::RepairWaiting &w) const {
            return "repair waiting " + std::to_string(w.place) + " from " +
                   std::to_string(w.repair_from);
        }
        std::string operator()(const Applied::LeftOutOfRepair &l) const {
            return "left out of repair " + std::to_string(l.place) + " from " +
                   std::to_string(l.repair_from);
        }
        std::string operator()(const Applied::RoleRecord &r) const {
            return "role record " + std::to_string(r.place);
        }
    } visit;
    return std::visit(visit, static_cast<const Applied::variant &>(a));
}

std::vector<std::string> said(const std::vector<Applied> &page) {
    std::vector<std::string> out;
    for (const auto &a : page)
        out.push_back(said(a));
    return out;
}

message::Envelope post(const std::string &text) {
    message::Post p;
    p.text = text;
    return {message::new_id(), std::move(p)};
}

std::vector<std::string> texts(Store &s, const std::string &sql) {
    auto rows = s.conn().rows(sql, [](db::Statement &row) { return row.text(0); });
    EXPECT_TRUE(rows) << sql;
    return rows.value_or(std::vector<std::string>{});
}

// alice's laptop (a) makes the room and adds alice's phone (p), bob (b) and carol (c); the phone
// then adds dave (d) at place P, which carol's vouches refuse. bob and dave post at places 2
// and 3; carol starts a repair for the laptop and bob, which the relay places at S.
class RepairFlow : public ::testing::Test {
protected:
    void SetUp() override {
        now = *wallclock::now_ms();
        wallclock::set_clock_for_tests([t = now] { return t; });
        for (const auto &[name, identity] : identities)
            rooms_fixture::device(dir, name + ".db", identity);
    }
    void TearDown() override { wallclock::set_clock_for_tests({}); }

    Store open(const std::string &name) {
        auto s = Store::open(dir / (name + ".db"), test_support::key(), true);
        EXPECT_TRUE(s) << s.error().message();
        return std::move(*s);
    }

    // A copy of a closed store's files under another name.
    void copy(const std::string &from, const std::string &to) {
        for (const char *suffix : {"", "-wal"}) {
            auto src = dir / (from + ".db" + suffix);
            if (std::filesystem::exists(src))
                std::filesystem::copy_file(src, dir / (to + ".db" + suffix));
        }
    }

    Bytes key_package(const std::string &name) {
        auto s = open(name);
        auto kp = s.key_package();
        EXPECT_TRUE(kp) << kp.error().message();
        return *kp;
    }

    // The relay takes an entry at the next place of the log.
    void place(const std::string &sender, Bytes bytes, bool change = false,
               std::optional<std::uint64_t> repair_from = {}) {
        Entry e;
        e.place = log.size();
        e.time = 1'700'000'000'000 + static_cast<std::int64_t>(e.place);
        e.sender = sender;
        e.bytes = std::move(bytes);
        e.room_change = change;
        e.repair_from = repair_from;
        log.push_back(std::move(e));
    }

    std::vector<Entry> page(std::uint64_t from, std::uint64_t to) const {
        return {log.begin() + static_cast<std::ptrdiff_t>(from),
                log.begin() + static_cast<std::ptrdiff_t>(to)};
    }

    std::vector<std::string> read(const std::string &name, std::uint64_t from, std::uint64_t to,
                                  const room_check::VouchCheck &vouch = all_vouched) {
        auto s = open(name);
        auto applied = s.apply(kRoom, page(from, to), vouch, no_findings);
        EXPECT_TRUE(applied) << name << ": " << applied.error().message();
        return applied ? said(*applied) : std::vector<std::string>{};
    }

    Bytes say(const std::string &name, const std::string &text) {
        auto s = open(name);
        auto sealed = s.send_envelope(kRoom, post(text), now, no_findings);
        EXPECT_TRUE(sealed) << sealed.error().message();
        return sealed.value_or(Bytes{});
    }

    // A newcomer joins from the Welcome of the key change at `at`, holding the room's roles as
    // its creator stated them.
    void join(const std::string &name, const Bytes &welcome, std::uint64_t at) {
        auto s = open(name);
        auto joined = s.join_room(kRoom, kRoom, welcome, at + 1, log[at].bytes, all_vouched);
        ASSERT_TRUE(joined) << name << ": " << joined.error().message();
        ASSERT_TRUE(store::set_roles_at_gen_in(s.conn(), kRoom, roles, 0, std::nullopt));
    }

    // Everything up to carol's repair entry at S; carol's repair is started, nobody read it.
    void reach_repair() {
        {
            auto a = open("a");
            ASSERT_TRUE(a.create_room(kRoom, kRoom));
            std::vector<Bytes> kps{key_package("p"), key_package("b"), key_package("c")};
            auto change = a.send_change(kRoom, "add-1", kps, {}, now);
            ASSERT_TRUE(change) << change.error().message();
            place("alice/laptop", change->commit, true);
            first_welcome = *change->welcome;
            roles = (*store::roles_in(a.conn(), kRoom))->roles;
        }
        ASSERT_EQ(read("a", 0, 1), std::vector<std::string>{"own 0"});
        for (const char *name : {"p", "b", "c"})
            join(name, first_welcome, 0);

        {
            auto p = open("p");
            auto change =
                p.send_change(kRoom, "add-dave", std::vector<Bytes>{key_package("d")}, {}, now);
            ASSERT_TRUE(change) << change.error().message();
            place("alice/phone", change->commit, true);
            auto own = p.apply(kRoom, page(kP, kP + 1), all_vouched, no_findings);
            ASSERT_TRUE(own) << own.error().message();
            ASSERT_EQ(said(*own), std::vector<std::string>{"own 1"});
            join("d", *change->welcome, kP);
        }
        for (const char *name : {"a", "b"})
            ASSERT_EQ(read(name, kP, kP + 1),
                      std::vector<std::string>{"key change adding dave/phone"});

        {
            auto c = open("c");
            auto stuck = c.apply(kRoom, page(kP, kP + 1), carol_vouches, no_findings);
            ASSERT_FALSE(stuck);
            EXPECT_EQ(stuck.error(),
                      StoreError::stuck(kRoom, kP,
                                        "the key change adds dave/phone, not vouched for by "
                                        "their account key"));
            EXPECT_EQ(stuck.error().kind(), StoreError::Kind::Stuck);
            EXPECT_EQ(stuck.error().message(),
                      "room r is stuck at place 1: a key change this device cannot follow (the "
                      "key change adds dave/phone, not vouched for by their account key)");
        }
        {
            // The refusal stays after reopening: the same place, the secret kept, the room
            // still at the epoch before the key change.
            auto c = open("c");
            EXPECT_EQ(*c.next_seq(kRoom), kP);
            EXPECT_EQ(*c.members(kRoom), (std::vector<std::string>{"alice/laptop", "alice/phone",
                                                                   "bob/desk", "carol/pc"}));
            auto ctx = c.repair_context(kRoom, kP);
            ASSERT_TRUE(ctx) << ctx.error().message();
            EXPECT_EQ(*ctx,
                      (store::RepairContext{{"alice/laptop", "alice/phone", "bob/desk", "carol/pc"},
                                            "alice/phone"}));
        }
        // Every member that read the key change from someone else took the same secret; its
        // sender took none.
        auto secret_of = [&](const std::string &name) {
            auto s = open(name);
            return texts(s, "SELECT hex(secret) FROM repair_secrets WHERE seq = 1");
        };
        auto secret = secret_of("c");
        ASSERT_EQ(secret.size(), 1u);
        EXPECT_EQ(secret_of("a"), secret);
        EXPECT_EQ(secret_of("b"), secret);
        EXPECT_TRUE(secret_of("p").empty());

        place("bob/desk", say("b", "after dave came"));
        place("dave/phone", say("d", "hello from dave"));

        // carol repairs with every saved member but herself and the key change's sender.
        std::vector<Bytes> kps{key_package("a"), key_package("b")};
        auto c = open("c");
        auto started = c.start_repair(kRoom, kP, kps);
        ASSERT_TRUE(started) << started.error().message();
        repair = *started;
        place("carol/pc", repair.group_info, true, kP);
        ASSERT_EQ(log.size(), kS + 1);
    }

    std::map<std::string, std::string> identities{{"a", "alice/laptop"},
                                                  {"p", "alice/phone"},
                                                  {"b", "bob/desk"},
                                                  {"c", "carol/pc"},
                                                  {"d", "dave/phone"}};
    TempDir dir;
    std::int64_t now = 0;
    std::vector<Entry> log;
    Bytes first_welcome;
    store::Roles roles;
    store::RepairStart repair;
};

TEST_F(RepairFlow, TheStuckDeviceRepairsAndTheOthersJoinFromReading) {
    ASSERT_NO_FATAL_FAILURE(reach_repair());
    const std::string passed = "passed over: the room was repaired at 4";
    std::map<std::string, Bytes> delivered; // carol's Welcomes by newcomer

    // carol reads again from the stuck key change: everything up to her repair is passed over
    // and her own repair, read back, switches the room.
    EXPECT_EQ(read("c", kP, kS + 1, carol_vouches),
              (std::vector<std::string>{"unreadable 1: " + passed, "unreadable 2: " + passed,
                                        "unreadable 3: " + passed, "own 4"}));
    {
        auto c = open("c");
        EXPECT_EQ(*c.next_seq(kRoom), kS + 1);
        EXPECT_FALSE(*c.must_rejoin(kRoom));
        EXPECT_EQ(*rooms::room_group_id_in(c.conn(), kRoom), repair.group_id);
        EXPECT_EQ(*c.members(kRoom),
                  (std::vector<std::string>{"alice/laptop", "bob/desk", "carol/pc"}));
        EXPECT_EQ(*rooms::pending_repair_in(c.conn(), kRoom), std::nullopt);
        EXPECT_EQ(texts(c, "SELECT seq || '|' || reason || '|' || at FROM unreadable ORDER BY seq"),
                  (std::vector<std::string>{"1|" + passed + "|1700000000001",
                                            "2|" + passed + "|1700000000002",
                                            "3|" + passed + "|1700000000003"}));
        EXPECT_EQ(*c.repairs(kRoom),
                  (std::vector<store::Repair>{{kS, kP, {"alice/phone"}, "carol/pc", now}}));
        auto welcomes = c.welcomes_to_deliver();
        ASSERT_TRUE(welcomes);
        ASSERT_EQ(welcomes->size(), 2u);
        for (const auto &w : *welcomes) {
            EXPECT_EQ(w.place, kS + 1);
            EXPECT_EQ(w.bytes, repair.welcome);
            delivered[w.to_identity] = w.bytes;
        }
    }
    ASSERT_EQ(delivered.size(), 2u);

    // The kept members read on to the repair entry and wait for its Welcome there.
    EXPECT_EQ(read("a", 2, kS + 1), (std::vector<std::string>{"post by bob/desk: after dave came",
                                                              "post by dave/phone: hello from dave",
                                                              "repair waiting 4 from 1"}));
    EXPECT_EQ(read("b", 2, kS + 1),
              (std::vector<std::string>{"own 2", "post by dave/phone: hello from dave",
                                        "repair waiting 4 from 1"}));
    // The phone that made the key change and dave, whom it added, are left out.
    EXPECT_EQ(read("p", 2, kS + 1), (std::vector<std::string>{"post by bob/desk: after dave came",
                                                              "post by dave/phone: hello from dave",
                                                              "left out of repair 4 from 1"}));
    EXPECT_EQ(read("d", 2, kS + 1),
              (std::vector<std::string>{"post by bob/desk: after dave came", "own 3",
                                        "left out of repair 4 from 1"}));
    for (const char *name : {"p", "d"}) {
        auto s = open(name);
        EXPECT_TRUE(*s.must_rejoin(kRoom)) << name;
        EXPECT_EQ(*s.next_seq(kRoom), kS + 1) << name;
    }

    for (const char *name : {"a", "b"}) {
        SCOPED_TRACE(name);
        {
            auto s = open(name);
            EXPECT_EQ(*s.next_seq(kRoom), kS);
            EXPECT_EQ(**s.waiting_repair(kRoom), (store::RepairWait{kS, kP}));
            // Reading the page again stops at the same repair.
            auto again = s.apply(kRoom, page(kS, kS + 1), all_vouched, no_findings);
            ASSERT_TRUE(again) << again.error().message();
            EXPECT_EQ(said(*again), std::vector<std::string>{"repair waiting 4 from 1"});
        }
        {
            auto s = open(name);
            auto joined = s.join_repair(kRoom, delivered[identities[name]], all_vouched);
            ASSERT_TRUE(joined) << joined.error().message();
        }
        auto s = open(name);
        EXPECT_EQ(*s.waiting_repair(kRoom), std::nullopt);
        EXPECT_EQ(*s.next_seq(kRoom), kS + 1);
        EXPECT_EQ(*rooms::room_group_id_in(s.conn(), kRoom), repair.group_id);
        EXPECT_EQ(*s.members(kRoom),
                  (std::vector<std::string>{"alice/laptop", "bob/desk", "carol/pc"}));
        EXPECT_EQ(
            *s.repairs(kRoom),
            (std::vector<store::Repair>{{kS, kP, {"alice/phone", "dave/phone"}, "carol/pc", now}}));
    }

    // Posts flow in the repaired room.
    place("carol/pc", say("c", "we are back"));
    place("alice/laptop", say("a", "good to see you"));
    EXPECT_EQ(read("c", 5, 7),
              (std::vector<std::string>{"own 5", "post by alice/laptop: good to see you"}));
    EXPECT_EQ(read("a", 5, 7),
              (std::vector<std::string>{"post by carol/pc: we are back", "own 6"}));
    EXPECT_EQ(read("b", 5, 7), (std::vector<std::string>{"post by carol/pc: we are back",
                                                         "post by alice/laptop: good to see you"}));
    {
        auto b = open("b");
        EXPECT_EQ(
            texts(b, "SELECT author || ': ' || text FROM messages ORDER BY rowid"),
            (std::vector<std::string>{"bob/desk: after dave came", "dave/phone: hello from dave",
                                      "carol/pc: we are back", "alice/laptop: good to see you"}));
        auto c = open("c");
        EXPECT_EQ(**c.conn().query_int("SELECT count(*) FROM outbox"), 0);
    }
    // The left-out devices read nothing more until they are added again.
    auto d = open("d");
    auto refused = d.apply(kRoom, page(5, 7), all_vouched, no_findings);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              StoreError::db("this device must be added to room r again before it reads on (it "
                             "was away too long)"));
}

// A device that cannot take part in the repair the relay shows it stays waiting at the repair
// entry, with its rows as they were.
TEST_F(RepairFlow, RefusedJoinsLeaveTheReaderWaitingAndUnchanged) {
    ASSERT_NO_FATAL_FAILURE(reach_repair());
    // A repair from carol that also brings in dave, who was not a member before the key change;
    // made on a copy of carol's store whose saved members are altered to let it through.
    copy("c", "c-rogue");
    store::RepairStart rogue;
    {
        auto c = open("c-rogue");
        ASSERT_TRUE(c.drop_repair(kRoom));
        ASSERT_TRUE(c.conn().run("UPDATE repair_secrets SET members = ?1",
                                 std::string(R"(["alice/laptop","alice/phone","bob/desk",)"
                                             R"("carol/pc","dave/phone"])")));
        std::vector<Bytes> kps{key_package("a"), key_package("b"), key_package("d")};
        auto started = c.start_repair(kRoom, kP, kps);
        ASSERT_TRUE(started) << started.error().message();
        rogue = *started;
    }
    ASSERT_EQ(read("b", 2, kS),
              (std::vector<std::string>{"own 2", "post by dave/phone: hello from dave"}));

    ASSERT_EQ(read("d", 2, kS),
              (std::vector<std::string>{"post by bob/desk: after dave came", "own 3"}));

    struct Case {
        const char *name;
        const char *reader;  // whose store, copied, reads the repair entry
        const char *arrange; // SQL run on the copy before it reads the repair entry
        const Bytes *group_info;
        std::string sender;
        const Bytes *welcome;
        StoreError expected;
    };
    const std::vector<Case> cases{
        {"the saved secret is gone", "b", "DELETE FROM repair_secrets", &repair.group_info,
         "carol/pc", &repair.welcome,
         StoreError::db("no repair secret for r at place 1: this device cannot join the repaired "
                        "room")},
        // dave is a member of the repaired group but joined with the key change it replaces.
        {"joined at the key change", "d", "", &rogue.group_info, "carol/pc", &rogue.welcome,
         StoreError::db("no repair secret for r at place 1: this device cannot join the repaired "
                        "room")},
        {"an outsider is added", "b", "", &rogue.group_info, "carol/pc", &rogue.welcome,
         StoreError::refused("the repaired room has members who were not in room r just before "
                             "the key change at place 1: dave/phone")},
        {"the relay names another sender", "b", "", &repair.group_info, "bob/desk", &repair.welcome,
         StoreError::refused("the repair of r is signed by carol/pc, not by bob/desk, whom the "
                             "server names as its sender")},
        {"the relay names an agent", "b", "", &repair.group_info, kAgent, &repair.welcome,
         StoreError::refused("an agent key does not change who is in a room")},
    };
    int n = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string name = "copy" + std::to_string(n++);
        copy(k.reader, name);
        Entry entry = log[kS];
        entry.bytes = *k.group_info;
        entry.sender = k.sender;
        entry.sender_is_agent = k.sender == kAgent;
        {
            auto s = open(name);
            if (*k.arrange) {
                ASSERT_TRUE(s.conn().exec(k.arrange));
            }
            auto applied = s.apply(kRoom, {entry}, all_vouched, no_findings);
            ASSERT_TRUE(applied) << applied.error().message();
            // Reading records the repair whoever the relay names; joining judges the sender.
            EXPECT_EQ(said(*applied), std::vector<std::string>{"repair waiting 4 from 1"});
            EXPECT_EQ(texts(s, "SELECT by_identity FROM waiting_repairs"),
                      std::vector<std::string>{k.sender});
        }
        std::vector<std::string> mls_before;
        std::map<std::string, std::int64_t> counts_before;
        std::vector<std::string> rows_before;
        auto rows = [](Store &s) {
            auto out = texts(s, "SELECT room || '|' || next_seq || '|' || must_rejoin FROM "
                                "room_sync");
            for (const char *sql :
                 {"SELECT room || '|' || hex(group_id) FROM room_groups",
                  "SELECT room || '|' || seq || '|' || at || '|' || hex(group_id) || '|' || "
                  "epoch || '|' || by_identity FROM waiting_repairs",
                  "SELECT room || '|' || confirmed || '|' || added_by FROM room_trust"})
                for (auto &row : texts(s, sql))
                    out.push_back(row);
            return out;
        };
        {
            auto s = open(name);
            mls_before = mls_rows(s);
            counts_before = table_counts(s);
            rows_before = rows(s);
            auto joined = s.join_repair(kRoom, *k.welcome, all_vouched);
            ASSERT_FALSE(joined);
            EXPECT_EQ(joined.error(), k.expected) << joined.error().message();
        }
        auto s = open(name);
        EXPECT_EQ(mls_rows(s), mls_before);
        EXPECT_EQ(table_counts(s), counts_before);
        EXPECT_EQ(rows(s), rows_before);
        EXPECT_EQ(**s.waiting_repair(kRoom), (store::RepairWait{kS, kP}));
        EXPECT_EQ(*s.next_seq(kRoom), kS);
    }

    // bob's own store, which read the honest entry, still joins.
    ASSERT_EQ(read("b", kS, kS + 1), std::vector<std::string>{"repair waiting 4 from 1"});
    auto b = open("b");
    auto joined = b.join_repair(kRoom, repair.welcome, all_vouched);
    EXPECT_TRUE(joined) << joined.error().message();
}

} // namespace
