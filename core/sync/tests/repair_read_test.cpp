// Repairs while reading, through the stand-in relay with real stores for every device: ann adds
// dan to a room of ann, bob, cat and eve, and the relay then forges dan's vouch, so the others
// cannot follow that key change and get stuck there.
#include "core/net/fields.h"
#include "core/records/message.h"
#include "core/rooms/group.h"
#include "core/rooms/repair.h"
#include "core/rooms/room_sync.h"
#include "core/testing/signed_up_fixture.h"
#include "mls/codec.h"
#include "mls/framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The client's own store services, calling `on` each time the client asks for its identity:
// between the steps of a read, when no store transaction is open.
class Watched : public net::StoreServices {
public:
    explicit Watched(std::function<void(store::Store &)> on) : on_(std::move(on)) {}
    store::Result<std::optional<std::string>> identity(store::Store &store) override {
        if (on_)
            on_(store);
        return own_->identity(store);
    }
    store::Result<std::pair<std::string, net::Bytes>>
    connect_proof(store::Store &store, std::span<const std::uint8_t> nonce) override {
        return own_->connect_proof(store, nonce);
    }
    store::Result<void> record_draft_discarded(store::Store &store, std::string_view draft,
                                               bool own, std::int64_t at) override {
        return own_->record_draft_discarded(store, draft, own, at);
    }
    store::Result<void> record_draft_post(store::Store &store, std::string_view draft,
                                          std::string_view post, bool own,
                                          std::int64_t at) override {
        return own_->record_draft_post(store, draft, post, own, at);
    }

private:
    std::function<void(store::Store &)> on_;
    std::unique_ptr<net::StoreServices> own_ = net::own_store_services();
};

// A key change of the group that nobody can follow: a commit with blank signature and tags.
net::Bytes broken_commit(const std::vector<std::uint8_t> &group, std::uint64_t epoch) {
    mls::PublicMessage m;
    m.content.group_id = group;
    m.content.epoch = epoch;
    m.content.sender = mls::Sender{mls::SenderType::member, 1};
    m.content.content = mls::Commit{};
    m.auth.signature = net::Bytes(64, 0);
    m.auth.confirmation_tag = net::Bytes(32, 0);
    m.membership_tag = net::Bytes(32, 0);
    auto bytes = mls::encode(mls::MLSMessage{mls::mls10, std::move(m)});
    EXPECT_TRUE(bytes);
    return bytes.value_or(net::Bytes{});
}

const std::string ann = "ann-pc.db", bob = "bob-pc.db", cat = "cat-pc.db", dan = "dan-pc.db",
                  eve = "eve-pc.db";

class RepairRead : public signed_up::People {
protected:
    void SetUp() override {
        People::SetUp();
        for (const char *name : {"ann", "bob", "cat", "dan", "eve"})
            ASSERT_NO_FATAL_FAILURE(sign_up(name, {"pc"}));
    }

    std::uint64_t log_size(const std::string &room) {
        json::Sorted body = json::Sorted::object();
        body["room"] = room;
        return test_op("testRoom", body)["size"].get<std::uint64_t>();
    }
    void set_page_size(const std::string &room, std::uint64_t n) {
        json::Sorted body = json::Sorted::object();
        body["room"] = room;
        body["pageSize"] = n;
        test_op("testRoom", body);
    }
    std::uint64_t packages_left(const std::string &file) {
        json::Sorted body = json::Sorted::object();
        body["identity"] = id(file);
        return test_op("keyPackages", body)["singleUse"].get<std::uint64_t>();
    }
    // The next request of `op` loses its connection, carried out by the relay or not.
    void drop_next(const std::string &op, bool handled) {
        json::Sorted body = json::Sorted::object();
        body["op"] = op;
        body["handled"] = handled;
        test_op("testDrop", body);
    }
    std::vector<std::string> members(const std::string &file, const std::string &room) {
        auto m = dev(file).store().members(room);
        EXPECT_TRUE(m) << m.error().message();
        return m.value_or(std::vector<std::string>{});
    }
    std::vector<std::string> ids(std::vector<std::string> files) {
        std::vector<std::string> out;
        for (const auto &f : files)
            out.push_back(id(f));
        std::ranges::sort(out);
        return out;
    }
    std::optional<std::uint64_t> started(const std::string &file, const std::string &room) {
        auto s = dev(file).store().started_repair(room);
        EXPECT_TRUE(s) << s.error().message();
        return s.value_or(std::nullopt);
    }
    std::vector<store::Repair> repairs(const std::string &file, const std::string &room) {
        auto r = dev(file).store().repairs(room);
        EXPECT_TRUE(r) << r.error().message();
        return r.value_or(std::vector<store::Repair>{});
    }
    std::vector<std::string> texts(const std::string &file, const std::string &room) {
        auto rows = dev(file).store().conn().rows(
            "SELECT text FROM messages WHERE room = ?1 AND text LIKE 'said %' ORDER BY text",
            [](db::Statement &s) { return s.text(0); }, room);
        EXPECT_TRUE(rows) << rows.error().text;
        return rows.value_or(std::vector<std::string>{});
    }
    void post(const std::string &file, const std::string &room, const std::string &text) {
        auto r = dev(file).post_with_mentions(room, text, {});
        EXPECT_TRUE(r) << file << ": " << r.error().message();
    }
    std::string failures(const net::SyncReport &r) {
        std::string out;
        for (const auto &[room, text] : r.room_failures)
            out += room + ": " + text + "\n";
        return out;
    }

    // The device's client, connected, whose identity look-ups call `on` first.
    net::Client &watched(const std::string &file, std::function<void(store::Store &)> on) {
        clients.erase(file);
        auto st = store::Store::open(dir / file, test_support::key(), true);
        EXPECT_TRUE(st) << st.error().message();
        auto c = net::Client::make(std::move(*st), relay->base(),
                                   std::make_unique<Watched>(std::move(on)));
        EXPECT_TRUE(c) << c.error().message();
        net::Timing fast;
        fast.request = std::chrono::seconds(10);
        c->set_timing(fast);
        auto connected = c->connect();
        EXPECT_TRUE(connected) << connected.error().message();
        c->set_incoming_check([](const std::vector<std::string> &) { return false; });
        c->note_key_package_top_up(true);
        return clients[file].emplace(std::move(*c));
    }

    // Makes the relay misbehave for `file` in the room: each "repair" the device makes is
    // answered with the place seq_for(stuck place), and after each repair the device finishes,
    // the next read hands it a key change of its new group that it cannot follow, at its read
    // position.
    net::Client &stuck_every_time(const std::string &file, const std::string &room,
                                  std::function<std::uint64_t(std::uint64_t)> seq_for) {
        auto scripted_repairs = std::make_shared<std::set<std::uint64_t>>();
        auto reads = std::make_shared<std::size_t>(0);
        return watched(file, [=, this](store::Store &st) {
            auto next = st.next_seq(room);
            ASSERT_TRUE(next) << next.error().message();
            auto done = st.repairs(room);
            ASSERT_TRUE(done) << done.error().message();
            if (done->size() > *reads) {
                *reads = done->size();
                auto group = rooms::room_group_id_in(st.conn(), room);
                auto provider = st.provider();
                auto epoch = rooms::epoch_in(provider, st.conn(), room);
                ASSERT_TRUE(group && epoch);
                json::Sorted entry = json::Sorted::object();
                entry["seq"] = *next;
                entry["at"] = 1'700'000'000'000;
                entry["from"] = id(ann);
                entry["bytes"] = net::b64(broken_commit(*group, *epoch));
                json::Sorted page = json::Sorted::object();
                page["entries"] = json::Sorted::array({entry});
                page["more"] = false;
                json::Sorted reply = json::Sorted::object();
                reply["ok"] = std::move(page);
                script("read", reply);
            }
            if (scripted_repairs->insert(*next).second) {
                json::Sorted placed = json::Sorted::object();
                placed["seq"] = seq_for(*next);
                json::Sorted reply = json::Sorted::object();
                reply["ok"] = std::move(placed);
                script("repair", reply);
            }
        });
    }

    // Rooms of ann's with bob, cat and eve in them, and in each ann's key change adding dan,
    // whose vouch the relay then forges: bob, cat and eve cannot follow it. Gives each room with
    // the key change's place.
    std::vector<std::pair<std::string, std::uint64_t>>
    stuck_rooms(const std::vector<std::string> &names) {
        std::vector<std::pair<std::string, std::uint64_t>> out;
        for (const auto &name : names) {
            const std::string room = make_room(ann, name);
            add_and_join(ann, room, {bob, cat, eve});
            out.emplace_back(room, 0);
        }
        for (auto &[room, at] : out) {
            at = log_size(room);
            auto added = dev(ann).add(room, {id(dan)});
            EXPECT_TRUE(added) << added.error().message();
        }
        json::Sorted forged = json::Sorted::object();
        forged["identity"] = id(dan);
        forged["vouch"] = std::string(128, '0');
        test_op("testDirectory", forged);
        return out;
    }
    std::string stuck_room(const std::string &name, std::uint64_t &at) {
        auto rooms = stuck_rooms({name});
        at = rooms[0].second;
        return rooms[0].first;
    }
};

TEST_F(RepairRead, TheStuckDeviceRepairsAndTheOthersJoinTheRepairedRoom) {
    std::uint64_t at = 0;
    const std::string room = stuck_room("Plans", at);
    const auto packages_before =
        std::vector{packages_left(ann), packages_left(bob), packages_left(cat), packages_left(eve)};
    const auto taken = count("takeKeyPackage");
    const auto welcomes = count("welcome");

    // cat is stuck at ann's key change, finds no repair entry after it and repairs the room
    // with the members saved before it: never cat itself, never ann who sent the change.
    auto c = pass(cat);
    EXPECT_EQ(failures(c), "");
    EXPECT_EQ(count("takeKeyPackage") - taken, 2u);
    EXPECT_EQ((std::vector{packages_left(ann), packages_left(bob), packages_left(cat),
                           packages_left(eve)}),
              (std::vector{packages_before[0], packages_before[1] - 1, packages_before[2],
                           packages_before[3] - 1}));
    EXPECT_EQ(count("repair"), 1u);
    EXPECT_EQ(count("welcome") - welcomes, 2u) << "the repair's Welcomes are delivered";
    auto cat_repairs = repairs(cat, room);
    ASSERT_EQ(cat_repairs.size(), 1u);
    EXPECT_EQ(cat_repairs[0].at, at);
    EXPECT_EQ(cat_repairs[0].by_identity, id(cat));
    EXPECT_EQ(started(cat, room), std::nullopt);
    EXPECT_EQ(members(cat, room), ids({bob, cat, eve}));
    EXPECT_EQ(relay_members(room), (std::vector{id(cat), id(bob), id(eve)}));
    auto welcomes_left = dev(cat).store().welcomes_to_deliver();
    ASSERT_TRUE(welcomes_left);
    EXPECT_TRUE(welcomes_left->empty());

    // bob reads one entry a page, so the stuck key change comes alone: he reads on to cat's
    // repair entry, waits for its Welcome and joins, sending no "repair" of his own.
    set_page_size(room, 1);
    const auto taken_by_cat = count("takeKeyPackage");
    await_push(bob);
    auto b = pass(bob);
    EXPECT_EQ(failures(b), "");
    EXPECT_EQ(count("repair"), 1u);
    EXPECT_EQ(count("takeKeyPackage"), taken_by_cat);
    EXPECT_EQ(members(bob, room), ids({bob, cat, eve}));
    set_page_size(room, 100);

    // eve gets the stuck key change and the repair entry in one page.
    await_push(eve);
    auto e = pass(eve);
    EXPECT_EQ(failures(e), "");
    EXPECT_EQ(members(eve, room), ids({bob, cat, eve}));
    EXPECT_EQ(count("repair"), 1u);

    // The three talk in the repaired room, each store reopened.
    post(cat, room, "said cat");
    post(bob, room, "said bob");
    post(eve, room, "said eve");
    for (const auto &f : {bob, cat, eve}) {
        reopen(f);
        pass(f);
        EXPECT_EQ(texts(f, room), (std::vector<std::string>{"said bob", "said cat", "said eve"}))
            << f;
    }

    // ann, left out of the repair, is no member of the room the relay follows now.
    reopen(ann);
    auto a = pass(ann);
    EXPECT_EQ(failures(a), "");
    EXPECT_TRUE(*dev(ann).store().room_left(room));
}

TEST_F(RepairRead, TheSlowerDeviceGetsAlreadyRepairedDropsItsStartAndJoins) {
    std::uint64_t at = 0;
    const std::string room = stuck_room("Race", at);
    // While bob checks the key change, cat repairs the room, and bob's reading on still finds
    // the log as it was before cat's repair.
    bool raced = false;
    dev(bob).set_missing_lookup([&](net::Client &, const std::vector<room_check::Added> &) {
        if (!raced) {
            raced = true;
            auto c = dev(cat).sync_all();
            EXPECT_TRUE(c) << c.error().message();
            json::Sorted page = json::Sorted::object();
            page["entries"] = json::Sorted::array();
            page["more"] = false;
            json::Sorted reply = json::Sorted::object();
            reply["ok"] = std::move(page);
            script("read", reply);
        }
        return net::Result<bool>(false);
    });
    const auto repairs_sent = count("repair");
    const auto taken = count("takeKeyPackage");
    auto b = pass(bob);
    EXPECT_TRUE(raced);
    EXPECT_EQ(failures(b), "");
    EXPECT_EQ(count("repair") - repairs_sent, 2u) << "cat's and bob's";
    EXPECT_EQ(count("takeKeyPackage") - taken, 4u) << "bob eve by cat, cat eve by bob";
    EXPECT_EQ(started(bob, room), std::nullopt) << "bob dropped his start";
    EXPECT_EQ(repairs(bob, room).size(), 1u);
    EXPECT_EQ(repairs(bob, room)[0].by_identity, id(cat));
    EXPECT_EQ(members(bob, room), ids({bob, cat, eve}));
}

// One pass of bob's over three rooms: the relay says another device repaired the first, whose
// log holds no repair entry; the second has lost its repair secret; the third is fine.
TEST_F(RepairRead, StuckRoomsThatCannotGoOnAreListedWhileTheOthersSync) {
    const std::string third = make_room(ann, "Third");
    add_and_join(ann, third, {bob});
    auto stuck = stuck_rooms({"First", "Second"});
    const auto &[first, at1] = stuck[0];
    const auto &[second, at2] = stuck[1];
    post(ann, third, "said ann");

    json::Sorted refused = json::Sorted::object();
    refused["refused"] = "already repaired";
    script("repair", refused);
    dev(bob).set_missing_lookup([&](net::Client &c, const std::vector<room_check::Added> &) {
        auto r = c.store().conn().run("DELETE FROM repair_secrets WHERE room = ?1", second);
        EXPECT_TRUE(r) << r.error().text;
        return net::Result<bool>(false);
    });
    auto b = pass(bob);
    EXPECT_EQ(failures(b), first + ": another device repaired room " + first + " at place " +
                               std::to_string(at1) +
                               " first, but the room hands out no repair entry for it\n" + second +
                               ": store: no repair secret for " + second + " at place " +
                               std::to_string(at2) +
                               ": this device was not in the room just before that key change\n");
    EXPECT_GE(b.messages_received, 1u);
    EXPECT_EQ(texts(bob, third), std::vector<std::string>{"said ann"});
    EXPECT_EQ(started(bob, first), std::nullopt);
    EXPECT_EQ(started(bob, second), std::nullopt);
    EXPECT_TRUE(dev(bob).room_stuck(first));
    EXPECT_FALSE(dev(bob).room_stuck(third));
}

// A "repair" lost on the way leaves the repair started: the next pass that finds no repair entry
// drops it and repairs again, and one whose entry the relay kept finishes it by reading.
TEST_F(RepairRead, ALostRepairIsDroppedAndMadeAgainOrFinishedByReading) {
    auto stuck = stuck_rooms({"First", "Second"});
    const auto &[first, at1] = stuck[0];
    const auto &[second, at2] = stuck[1];

    // The relay keeps cat's repair of the first room, but its answer is lost.
    drop_next("repair", true);
    auto lost = dev(cat).sync_all();
    ASSERT_FALSE(lost);
    EXPECT_EQ(started(cat, first), at1);
    EXPECT_EQ(count("repair"), 1u);

    // The next pass reads the first room's own repair entry and finishes it; the second room's
    // "repair" never reaches the relay.
    reopen(cat);
    drop_next("repair", false);
    auto taken = count("takeKeyPackage");
    auto lost_again = dev(cat).sync_all();
    ASSERT_FALSE(lost_again);
    EXPECT_EQ(started(cat, first), std::nullopt);
    EXPECT_EQ(repairs(cat, first).size(), 1u);
    EXPECT_EQ(members(cat, first), ids({bob, cat, eve}));
    EXPECT_EQ(count("takeKeyPackage") - taken, 2u) << "only for the second room";
    EXPECT_EQ(count("repair"), 2u);
    EXPECT_EQ(started(cat, second), at2);

    // The pass after drops the started repair of the second room and repairs it afresh,
    // taking each member's key package once.
    reopen(cat);
    taken = count("takeKeyPackage");
    const auto bob_left = packages_left(bob), eve_left = packages_left(eve);
    auto c = pass(cat);
    EXPECT_EQ(failures(c), "");
    EXPECT_EQ(count("takeKeyPackage") - taken, 2u);
    EXPECT_EQ(packages_left(bob), bob_left - 1);
    EXPECT_EQ(packages_left(eve), eve_left - 1);
    EXPECT_EQ(count("repair"), 3u);
    EXPECT_EQ(started(cat, second), std::nullopt);
    EXPECT_EQ(repairs(cat, second).size(), 1u);
    EXPECT_EQ(members(cat, second), ids({bob, cat, eve}));

    // bob and eve join both repaired rooms.
    for (const auto &f : {bob, eve}) {
        reopen(f);
        pass(f);
        EXPECT_EQ(members(f, first), ids({bob, cat, eve})) << f;
        EXPECT_EQ(members(f, second), ids({bob, cat, eve})) << f;
    }
}

// The relay refuses cat's repair: the passes within the pause that follows list the room with
// the refusal and take no key package; after the pause cat repairs the room.
TEST_F(RepairRead, ARefusedRepairTakesKeyPackagesOnlyWhenItIsMadeAgain) {
    std::uint64_t at = 0;
    const std::string room = stuck_room("Plans", at);
    auto now = std::chrono::steady_clock::now();
    dev(cat).set_repair_clock([&now] { return now; });
    json::Sorted refused = json::Sorted::object();
    refused["refused"] = "repairs are paused here";
    script("repair", refused);
    const auto taken = count("takeKeyPackage");
    for (int i = 0; i < 4; ++i) {
        auto c = pass(cat);
        EXPECT_EQ(failures(c), room + ": repairs are paused here\n") << "pass " << i;
        now += std::chrono::seconds(10);
    }
    EXPECT_EQ(count("takeKeyPackage") - taken, 2u) << "bob's and eve's, once";
    EXPECT_EQ(count("repair"), 1u);
    EXPECT_EQ(started(cat, room), std::nullopt);

    now += std::chrono::minutes(1);
    auto c = pass(cat);
    EXPECT_EQ(failures(c), "");
    EXPECT_EQ(count("takeKeyPackage") - taken, 4u);
    EXPECT_EQ(count("repair"), 2u);
    EXPECT_EQ(members(cat, room), ids({bob, cat, eve}));
}

// A relay that places cat's repair before the key change it repairs and hands the same place
// out again: the read ends with the loop text, the room is listed, and the other rooms sync.
TEST_F(RepairRead, StuckAgainAtTheSamePlaceEndsTheReadAsALoop) {
    const std::string other = make_room(ann, "Other");
    add_and_join(ann, other, {cat});
    std::uint64_t at = 0;
    const std::string room = stuck_room("Loop", at);
    post(ann, other, "said ann");

    auto &c = stuck_every_time(cat, room, [](std::uint64_t place) { return place - 1; });
    auto report = c.sync_all();
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(failures(*report), room + ": room " + room + " is stuck again at place " +
                                     std::to_string(at) +
                                     " after this device repaired it; refusing to repair in a "
                                     "loop\n");
    EXPECT_EQ(repairs(cat, room).size(), 1u);
    EXPECT_EQ(texts(cat, other), std::vector<std::string>{"said ann"});
}

// Every repair of cat's is followed by a new place cat cannot follow: eight are repaired, the
// ninth ends the read.
TEST_F(RepairRead, ANinthStuckPlaceInOneReadGivesUp) {
    std::uint64_t at = 0;
    const std::string room = stuck_room("Again", at);
    auto &c = stuck_every_time(cat, room, [](std::uint64_t place) { return place; });
    auto report = c.sync_all();
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(failures(*report),
              room + ": room " + room + " keeps getting stuck; giving up after 8 repairs\n");
    EXPECT_EQ(repairs(cat, room).size(), 8u);
    EXPECT_EQ(count("repair"), 8u);
}

} // namespace
