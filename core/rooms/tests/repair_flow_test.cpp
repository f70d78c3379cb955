// Rooms repaired through reading the relay's log: devices stuck at a key change they cannot
// follow repair the room and join the repaired group from what reading hands them, while the
// devices that followed the key change pass the repair over and read on. Every step reopens the
// stores it uses from their files.
#include "core/rooms/join.h"
#include "core/rooms/key_changes.h"
#include "core/rooms/log_apply.h"
#include "core/rooms/repair.h"
#include "core/rooms/room_check.h"
#include "core/rooms/room_sync.h"

#include "core/records/agent.h"
#include "core/records/message.h"
#include "core/store/roles.h"
#include "core/store/store.h"
#include "core/store/wallclock.h"
#include "core/testing/pass_checks.h"
#include "core/testing/rooms_fixture.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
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
const std::string kAgent = "alice/agent.0123456789ab.laptop";
constexpr std::uint64_t kP = 1; // alice removes mallory and adds her agent; bob and carol cannot
                                // follow
constexpr std::uint64_t kS = 3; // where the relay places a repair of it
const std::string followed = "passed over: this device followed the key change at place 1";
const std::string repaired = "passed over: the room was repaired at 3";

using test_support::all_vouched;
using test_support::no_findings;
// bob and carol have no vouch for the agent's key yet.
const room_check::VouchCheck no_agent_vouch = [](const room_check::Added &a) {
    return a.identity != kAgent;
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
                out += " removing";
                for (const auto &id : k->removed)
                    out += " " + id;
                return out;
            }
            return "received";
        }
        std::string operator()(const Applied::Own &o) const {
            return "own " + std::to_string(o.place);
        }
        std::string operator()(const Applied::Unreadable &u) const {
            // An entry of another group: the library's own words after this are not compared.
            const std::string other = "does not check out: ";
            return "unreadable " + std::to_string(u.place) + ": " +
                   (u.reason.starts_with(other) ? other + "..." : u.reason);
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

// alice's laptop (a) owns the room and adds bob (b), carol (c) and mallory (m). At place P alice
// removes mallory and adds her agent (g); bob and carol have no vouch for the agent yet and are
// stuck there, mallory applies her own removal. alice posts at place 2.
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
        for (const char *suffix : {"", "-wal", "-shm"}) {
            auto src = dir / (from + ".db" + suffix);
            auto dst = dir / (to + ".db" + suffix);
            std::filesystem::remove(dst);
            if (std::filesystem::exists(src))
                std::filesystem::copy_file(src, dst);
        }
    }

    Bytes key_package(const std::string &name) {
        auto s = open(name);
        auto kp = s.key_package();
        EXPECT_TRUE(kp) << kp.error().message();
        return *kp;
    }

    static Entry entry(std::uint64_t place, const std::string &sender, Bytes bytes,
                       bool change = false, std::optional<std::uint64_t> repair_from = {}) {
        Entry e;
        e.place = place;
        e.time = 1'700'000'000'000 + static_cast<std::int64_t>(place);
        e.sender = sender;
        e.sender_is_agent = rooms::is_agent_identity(sender);
        e.bytes = std::move(bytes);
        e.room_change = change;
        e.repair_from = repair_from;
        return e;
    }

    // The relay takes an entry at the next place of the log.
    void place(const std::string &sender, Bytes bytes, bool change = false,
               std::optional<std::uint64_t> repair_from = {}) {
        log.push_back(entry(log.size(), sender, std::move(bytes), change, repair_from));
    }

    std::vector<Entry> page(std::uint64_t from, std::uint64_t to) const {
        return {log.begin() + static_cast<std::ptrdiff_t>(from),
                log.begin() + static_cast<std::ptrdiff_t>(to)};
    }

    std::vector<std::string> read(const std::string &name, const std::vector<Entry> &entries,
                                  const room_check::VouchCheck &vouch = all_vouched) {
        auto s = open(name);
        auto applied = s.apply(kRoom, entries, vouch, no_findings);
        EXPECT_TRUE(applied) << name << ": " << applied.error().message();
        return applied ? said(*applied) : std::vector<std::string>{};
    }
    std::vector<std::string> read(const std::string &name, std::uint64_t from, std::uint64_t to,
                                  const room_check::VouchCheck &vouch = all_vouched) {
        return read(name, page(from, to), vouch);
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

    // Places 0 to 2; "m-before" is mallory's store before she read her removal.
    void reach_key_change() {
        Bytes welcome;
        {
            std::vector<Bytes> kps{key_package("b"), key_package("c"), key_package("m")};
            auto a = open("a");
            ASSERT_TRUE(a.create_room(kRoom, kRoom));
            auto change = a.send_change(kRoom, "add-1", kps, {}, now);
            ASSERT_TRUE(change) << change.error().message();
            place("alice/laptop", change->commit, true);
            roles = (*store::roles_in(a.conn(), kRoom))->roles;
            welcome = *change->welcome;
        }
        ASSERT_EQ(read("a", 0, 1), std::vector<std::string>{"own 0"});
        for (const char *name : {"b", "c", "m"})
            join(name, welcome, 0);
        copy("m", "m-before");
        {
            auto kp = key_package("g");
            auto a = open("a");
            auto change = a.send_change(kRoom, "p", std::vector<Bytes>{kp},
                                        std::vector<std::string>{"mallory/pc"}, now);
            ASSERT_TRUE(change) << change.error().message();
            place("alice/laptop", change->commit, true);
            welcome = *change->welcome;
        }
        ASSERT_EQ(read("a", kP, kP + 1), std::vector<std::string>{"own 1"});
        join("g", welcome, kP);
        const std::string refusal =
            "the key change adds " + kAgent + ", not vouched for by their account key";
        for (const char *name : {"b", "c"}) {
            auto s = open(name);
            auto stuck = s.apply(kRoom, page(kP, kP + 1), no_agent_vouch, no_findings);
            ASSERT_FALSE(stuck);
            EXPECT_EQ(stuck.error(), StoreError::stuck(kRoom, kP, refusal));
        }
        place("alice/laptop", say("a", "after the change"));
        later = entry(kS + 1, "alice/laptop", say("a", "later"));
    }

    // The five stores read a repair entry at S of the log and alice's post after it.
    std::map<std::string, std::vector<std::string>> read_repair(const Entry &repair) {
        std::map<std::string, std::vector<std::string>> out;
        const std::vector<Entry> entries{log[kP], log[kP + 1], repair, later};
        for (const char *name : {"a", "b", "c", "g", "m"})
            out[name] =
                read(name, entries, *name == 'b' || *name == 'c' ? no_agent_vouch : all_vouched);
        return out;
    }

    // A repaired group made on `name`'s store as start_repair makes it, but without the repair
    // pre-shared key.
    store::RepairStart repair_without_psk(const std::string &name, const std::vector<Bytes> &kps) {
        auto s = open(name);
        auto me = rooms::me(s.conn());
        EXPECT_TRUE(me) << me.error().message();
        auto p = s.provider();
        Bytes id(16, 0x5a);
        auto g = mls::Group::create(p, p.suite(), id, me->credential, me->signature_key,
                                    rooms::room_leaf_options(std::time(nullptr)),
                                    rooms::room_group_config());
        EXPECT_TRUE(g) << g.error().message();
        mls::CommitOptions options;
        for (const auto &kp : kps)
            options.proposals.push_back(mls::Proposal{mls::Add{rooms_fixture::key_package_of(kp)}});
        auto out = g->commit(p, options);
        EXPECT_TRUE(out) << out.error().message();
        EXPECT_TRUE(g->merge_pending_commit(p));
        auto info = g->group_info(p, true);
        EXPECT_TRUE(info) << info.error().message();
        return {id, *mls::encode(mls::MLSMessage{mls::mls10, *info}),
                *mls::encode(mls::MLSMessage{mls::mls10, *out->welcome})};
    }

    std::map<std::string, std::string> identities{{"a", "alice/laptop"},
                                                  {"b", "bob/desk"},
                                                  {"c", "carol/pc"},
                                                  {"m", "mallory/pc"},
                                                  {"g", kAgent}};
    TempDir dir;
    std::int64_t now = 0;
    std::vector<Entry> log;
    Entry later; // alice's post at S + 1
    store::Roles roles;
};

TEST_F(RepairFlow, TheStuckDevicesRepairAndTheOthersReadOn) {
    ASSERT_NO_FATAL_FAILURE(reach_key_change());
    {
        // The refusal stays after reopening: the same place, the secret kept, the room still
        // at the epoch before the key change.
        auto c = open("c");
        EXPECT_EQ(*c.next_seq(kRoom), kP);
        EXPECT_EQ(*c.members(kRoom),
                  (std::vector<std::string>{"alice/laptop", "bob/desk", "carol/pc", "mallory/pc"}));
        EXPECT_EQ(*c.repair_context(kRoom, kP),
                  (store::RepairContext{{"alice/laptop", "bob/desk", "carol/pc", "mallory/pc"},
                                        "alice/laptop"}));
    }
    // carol repairs with every saved member but herself and the key change's sender.
    store::RepairStart repair;
    {
        std::vector<Bytes> kps{key_package("b"), key_package("m")};
        auto c = open("c");
        auto started = c.start_repair(kRoom, kP, kps);
        ASSERT_TRUE(started) << started.error().message();
        repair = *started;
    }
    place("carol/pc", repair.group_info, true, kP);

    // carol reads again from the stuck key change: everything up to her repair is passed over
    // and her own repair, read back, switches the room.
    EXPECT_EQ(read("c", kP, kS + 1, no_agent_vouch),
              (std::vector<std::string>{"unreadable 1: " + repaired, "unreadable 2: " + repaired,
                                        "own 3"}));
    std::map<std::string, Bytes> delivered;
    {
        auto c = open("c");
        EXPECT_EQ(*c.next_seq(kRoom), kS + 1);
        EXPECT_EQ(*rooms::room_group_id_in(c.conn(), kRoom), repair.group_id);
        EXPECT_EQ(*c.members(kRoom),
                  (std::vector<std::string>{"bob/desk", "carol/pc", "mallory/pc"}));
        EXPECT_EQ(*c.repairs(kRoom),
                  (std::vector<store::Repair>{{kS, kP, {"alice/laptop"}, "carol/pc", now}}));
        auto welcomes = c.welcomes_to_deliver();
        ASSERT_TRUE(welcomes);
        for (const auto &w : *welcomes) {
            EXPECT_EQ(w.place, kS + 1);
            delivered[w.to_identity] = w.bytes;
        }
        EXPECT_EQ(delivered.size(), 2u);
    }

    // alice and her agent followed the key change: they pass the repair over and read on.
    EXPECT_EQ(read("a", 2, kS + 1),
              (std::vector<std::string>{"own 2", "unreadable 3: " + followed}));
    EXPECT_EQ(read("g", 2, kS + 1),
              (std::vector<std::string>{"post by alice/laptop: after the change",
                                        "unreadable 3: " + followed}));
    // mallory applied her own removal and reads no more.
    EXPECT_EQ(read("m", kP, kS + 1),
              (std::vector<std::string>{"key change adding " + kAgent + " removing mallory/pc",
                                        "must rejoin 2"}));
    // bob, stuck like carol, waits for the repair's Welcome and joins.
    EXPECT_EQ(read("b", kP, kS + 1, no_agent_vouch),
              (std::vector<std::string>{"unreadable 1: " + repaired, "unreadable 2: " + repaired,
                                        "repair waiting 3 from 1"}));
    {
        auto b = open("b");
        EXPECT_EQ(**b.waiting_repair(kRoom), (store::RepairWait{kS, kP}));
        auto joined = b.join_repair(kRoom, delivered["bob/desk"], all_vouched);
        ASSERT_TRUE(joined) << joined.error().message();
        EXPECT_EQ(*b.next_seq(kRoom), kS + 1);
        EXPECT_EQ(*b.members(kRoom),
                  (std::vector<std::string>{"bob/desk", "carol/pc", "mallory/pc"}));
    }
    for (const char *name : {"a", "g"}) {
        auto s = open(name);
        EXPECT_EQ(*s.waiting_repair(kRoom), std::nullopt) << name;
        EXPECT_FALSE(*s.must_rejoin(kRoom)) << name;
    }

    // Both groups go on in the same log; each device reads its own and passes the other's.
    place("alice/laptop", later.bytes);
    place("carol/pc", say("c", "in the repaired room"));
    place("bob/desk", say("b", "me too"));
    EXPECT_EQ(read("a", kS + 1, kS + 4),
              (std::vector<std::string>{"own 4", "unreadable 5: does not check out: ...",
                                        "unreadable 6: does not check out: ..."}));
    EXPECT_EQ(read("g", kS + 1, kS + 4),
              (std::vector<std::string>{"post by alice/laptop: later",
                                        "unreadable 5: does not check out: ...",
                                        "unreadable 6: does not check out: ..."}));
    EXPECT_EQ(read("b", kS + 1, kS + 4),
              (std::vector<std::string>{"unreadable 4: does not check out: ...",
                                        "post by carol/pc: in the repaired room", "own 6"}));
    EXPECT_EQ(read("c", kS + 1, kS + 4),
              (std::vector<std::string>{"unreadable 4: does not check out: ...", "own 5",
                                        "post by bob/desk: me too"}));
}

// Each repair of the key change at P on copies of the five stores: alice and her agent, who
// followed the key change, never join and read on past it; mallory, removed, reads no more; bob,
// stuck at P, joins only a repair that passes every check, and a refused one is noted and passed
// over.
TEST_F(RepairFlow, RepairScenariosOnRealStores) {
    ASSERT_NO_FATAL_FAILURE(reach_key_change());
    for (const auto &[name, identity] : identities)
        copy(name, name + "-base");
    auto restore = [&] {
        for (const auto &[name, identity] : identities)
            copy(name + "-base", name);
    };

    struct Case {
        const char *name;
        // Makes the repair on a copy of a store; gives its start and the relay's sender.
        std::function<std::pair<store::RepairStart, std::string>()> make;
        std::vector<std::string> bob;        // bob's reading from P
        std::optional<StoreError> bob_joins; // bob's join of the Welcome, when he waits
    };
    auto start = [&](const std::string &name, std::vector<Bytes> kps) {
        auto s = open(name);
        auto started = s.start_repair(kRoom, kP, kps);
        EXPECT_TRUE(started) << started.error().message();
        return started.value_or(store::RepairStart{});
    };
    const std::vector<std::string> waits{"unreadable 1: " + repaired, "unreadable 2: " + repaired,
                                         "repair waiting 3 from 1"};
    auto refused = [&](const std::string &reason) {
        return std::vector<std::string>{"unreadable 1: " + repaired, "unreadable 2: " + repaired,
                                        "unreadable 3: " + reason, "must rejoin 4"};
    };
    const std::vector<Case> cases{
        {"a removed member's repair",
         [&] {
             // mallory, refusing her removal, saves its secret and repairs for bob and carol.
             copy("m-before", "rogue");
             {
                 auto s = open("rogue");
                 auto tx = db::Transaction::immediate(s.conn());
                 auto p = s.provider();
                 EXPECT_TRUE(rooms::save_repair_secret_in(p, s.conn(), kRoom, kP, "alice/laptop"));
                 EXPECT_TRUE(tx->commit());
             }
             return std::pair{start("rogue", {key_package("b"), key_package("c")}),
                              std::string("mallory/pc")};
         },
         waits, std::nullopt},
        {"an honest repair after the owner's removal",
         [&] {
             copy("c", "rogue");
             return std::pair{start("rogue", {key_package("b"), key_package("m")}),
                              std::string("carol/pc")};
         },
         waits, std::nullopt},
        {"a repair Welcome without the pre-shared key",
         [&] {
             return std::pair{repair_without_psk("c", {key_package("b"), key_package("m")}),
                              std::string("carol/pc")};
         },
         waits,
         StoreError::db("the Welcome for the repair of r does not name its pre-shared key "
                        "\"quendal repair:r:1\"")},
        {"an agent-signed repair",
         [&] {
             // The agent, with the secret bob saved, repairs for bob and carol.
             copy("g", "rogue");
             {
                 auto b = open("b");
                 auto row = b.conn().row("SELECT secret, members FROM repair_secrets WHERE seq = 1",
                                         [](db::Statement &st) {
                                             return std::pair{st.blob(0), st.text(1)};
                                         });
                 auto s = open("rogue");
                 EXPECT_TRUE(s.conn().run("INSERT INTO repair_secrets (room, seq, secret, "
                                          "members, sender) VALUES (?1, 1, ?2, ?3, "
                                          "'alice/laptop')",
                                          kRoom, (*row)->first, (*row)->second));
             }
             return std::pair{start("rogue", {key_package("b"), key_package("c")}), kAgent};
         },
         refused("an agent key does not change who is in a room"), std::nullopt},
        {"an outsider added",
         [&] {
             // carol's saved members altered to let the agent in.
             copy("c", "rogue");
             {
                 auto s = open("rogue");
                 EXPECT_TRUE(s.conn().run(
                     "UPDATE repair_secrets SET members = ?1",
                     R"(["alice/laptop","bob/desk","carol/pc","mallory/pc",")" + kAgent + R"("])"));
             }
             return std::pair{start("rogue", {key_package("b"), key_package("g")}),
                              std::string("carol/pc")};
         },
         refused("the repaired room has members who were not in room r just before the key "
                 "change at place 1: " +
                 kAgent),
         std::nullopt},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        restore();
        auto [repair, sender] = k.make();
        auto read = read_repair(entry(kS, sender, repair.group_info, true, kP));
        EXPECT_EQ(read["a"],
                  (std::vector<std::string>{"own 2", "unreadable 3: " + followed, "own 4"}));
        EXPECT_EQ(read["g"], (std::vector<std::string>{"post by alice/laptop: after the change",
                                                       "unreadable 3: " + followed,
                                                       "post by alice/laptop: later"}));
        EXPECT_EQ(read["m"],
                  (std::vector<std::string>{"key change adding " + kAgent + " removing mallory/pc",
                                            "must rejoin 2"}));
        EXPECT_EQ(read["b"], k.bob);
        EXPECT_EQ(read["c"], k.bob);
        for (const char *name : {"a", "g"}) {
            auto s = open(name);
            EXPECT_EQ(*s.next_seq(kRoom), kS + 2) << name;
            EXPECT_EQ(*s.waiting_repair(kRoom), std::nullopt) << name;
            EXPECT_FALSE(*s.must_rejoin(kRoom)) << name;
        }
        auto b = open("b");
        if (k.bob.back() == "repair waiting 3 from 1") {
            auto joined = b.join_repair(kRoom, repair.welcome, all_vouched);
            if (k.bob_joins) {
                EXPECT_FALSE(joined);
                if (!joined) {
                    EXPECT_EQ(joined.error(), *k.bob_joins);
                }
                EXPECT_EQ(**b.waiting_repair(kRoom), (store::RepairWait{kS, kP}));
            } else {
                EXPECT_TRUE(joined) << joined.error().message();
            }
        } else {
            EXPECT_EQ(*b.waiting_repair(kRoom), std::nullopt);
            EXPECT_EQ(texts(b, "SELECT reason FROM unreadable WHERE seq = 3").size(), 1u);
        }
    }
}

// A device that applied its own removal reads no more of the room: it keeps no repair secret of
// a later key change and starts no repair.
TEST_F(RepairFlow, ARemovedDeviceStopsReadingAndNeverRepairs) {
    ASSERT_NO_FATAL_FAILURE(reach_key_change());
    // alice's next key change removes her agent.
    {
        auto a = open("a");
        auto change = a.send_change(kRoom, "q", {}, std::vector<std::string>{kAgent}, now);
        ASSERT_TRUE(change) << change.error().message();
        place("alice/laptop", change->commit, true);
    }
    EXPECT_EQ(read("m", kP, kS + 1),
              (std::vector<std::string>{"key change adding " + kAgent + " removing mallory/pc",
                                        "must rejoin 2"}));
    auto m = open("m");
    EXPECT_EQ(*m.next_seq(kRoom), 2u);
    EXPECT_TRUE(*m.must_rejoin(kRoom));
    EXPECT_EQ(texts(m, "SELECT seq FROM repair_secrets"), std::vector<std::string>{"1"});
    auto again = m.apply(kRoom, page(2, kS + 1), all_vouched, no_findings);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), StoreError::db("this device was removed from room r; it reads on "
                                            "only once it is added again"));
    auto repair = m.start_repair(kRoom, kP, std::vector<Bytes>{key_package("b")});
    ASSERT_FALSE(repair);
    EXPECT_EQ(repair.error(),
              StoreError::refused("this device was removed from room r; it cannot repair it"));
    EXPECT_EQ(**m.conn().query_int("SELECT count(*) FROM pending_repairs"), 0);
}

} // namespace
