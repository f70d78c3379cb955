// Accepting a person's new account key through the stand-in relay: the person starts over with
// the relay's reset, and the members who accept the new key take them back into every shared
// room; take-backs left unfinished are retried by later passes; rooms whose devices were taken
// back by someone else get their names from the owner's device.
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/net/own_store.h"
#include "core/records/message.h"
#include "core/rooms/key_changes.h"
#include "core/store/messages.h"
#include "core/testing/signed_up_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

class TakeBacks : public signed_up::People {
protected:
    json::Sorted room_state(const std::string &room) {
        json::Sorted body = json::Sorted::object();
        body["room"] = room;
        return test_op("testRoom", body);
    }
    std::uint64_t epoch(const std::string &room) {
        return room_state(room)["epoch"].get<std::uint64_t>();
    }
    std::uint64_t size(const std::string &room) {
        return room_state(room)["size"].get<std::uint64_t>();
    }
    std::vector<std::string> sorted_members(const std::string &room) {
        auto m = relay_members(room);
        std::ranges::sort(m);
        return m;
    }
    std::vector<std::string> sorted(std::vector<std::string> v) {
        std::ranges::sort(v);
        return v;
    }
    Bytes account_key(const std::string &file) {
        return dev(file).store().account_key_public().value().value();
    }
    std::vector<std::string> unfinished(const std::string &file) {
        std::vector<std::string> out;
        const auto changes = dev(file).store().unfinished_take_backs().value();
        for (const auto &k : changes)
            out.push_back(k.person);
        return out;
    }
    // Puts the device's directory entry back as the old account key vouched it.
    void keep_old_entry(const std::string &identity, const Bytes &key, const Bytes &vouch) {
        json::Sorted entry = json::Sorted::object();
        entry["identity"] = identity;
        entry["signatureKey"] = net::hex(key);
        entry["vouch"] = net::hex(vouch);
        json::Sorted body = json::Sorted::object();
        body["restore"] = json::Sorted::array({entry});
        test_op("testKeyResets", body);
    }
};

TEST_F(TakeBacks, APersonWhoStartedOverIsTakenBackIntoEverySharedRoom) {
    sign_up("ann", {"laptop"});
    sign_up("bob", {"desk", "phone"});
    sign_up("cat", {"desk", "phone"});
    auto &a = dev("ann-laptop.db");
    std::vector<std::string> rooms;
    for (const char *name : {"One", "Two", "Three"}) {
        rooms.push_back(make_room("ann-laptop.db", name));
        add_and_join("ann-laptop.db", rooms.back(), {"bob-desk.db", "cat-desk.db", "cat-phone.db"});
    }
    const std::string desk = id("cat-desk.db"), phone = id("cat-phone.db");

    // cat starts over on a new computer.
    start_over("cat", "attic");
    const std::string attic = id("cat-attic.db");
    ASSERT_TRUE(dev("cat-attic.db").publish_key_packages(5));
    const Bytes new_key = account_key("cat-attic.db");

    // bob, a plain member, learns of it and accepts: one key change per room removes the old
    // devices and adds the attic.
    // bob's last check ran when he joined; the next is due an hour later.
    dev("bob-desk.db")
        .note_key_reset_check(true, std::chrono::steady_clock::now() - std::chrono::seconds(3600));
    auto learned = pass("bob-desk.db");
    EXPECT_EQ(learned.key_reset_people, std::vector<std::string>{person["cat"]});
    std::vector<std::uint64_t> epochs;
    for (const auto &room : rooms)
        epochs.push_back(epoch(room));
    auto &b = dev("bob-desk.db");
    auto accepted = b.accept_key_change(person["cat"], new_key);
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_EQ(accepted->person, person["cat"]);
    EXPECT_TRUE(accepted->problems.empty());
    ASSERT_EQ(accepted->rooms.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(accepted->rooms[i], (net::RoomKeyChange{rooms[i], {attic}, {desk, phone}, {}}));
        EXPECT_EQ(epoch(rooms[i]), epochs[i] + 1) << "one change in " << rooms[i];
        EXPECT_EQ(sorted_members(rooms[i]),
                  sorted({id("ann-laptop.db"), id("bob-desk.db"), attic}));
    }
    EXPECT_EQ(b.store().person_account_key(person["cat"]).value(), new_key);
    EXPECT_TRUE(unfinished("bob-desk.db").empty());

    // The attic joins every room from the pushed Welcomes.
    auto held_all = [&] {
        return std::ranges::all_of(rooms, [&](const auto &r) {
            return dev("cat-attic.db").store().room_has_member(r, attic).value_or(false);
        });
    };
    for (int tries = 0; tries < 5 && !held_all(); ++tries) {
        await_push("cat-attic.db");
        auto joined = pass("cat-attic.db");
        EXPECT_TRUE(joined.welcome_failures.empty()) << joined.welcome_failures.front().second;
    }
    for (const auto &room : rooms)
        EXPECT_TRUE(holds("cat-attic.db", room, attic)) << room;

    // Accepting again: every room is already up to date and nothing is sent.
    const auto sends = count("send");
    auto again = b.accept_key_change(person["cat"], new_key);
    ASSERT_TRUE(again) << again.error().message();
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(again->rooms[i], (net::RoomKeyChange{rooms[i], {}, {}, {"already up to date"}}));
    EXPECT_EQ(count("send"), sends);

    // ann has a key change of her own waiting in the third room (bob's phone) when she accepts:
    // the first two rooms catch up with bob's changes, the third keeps the take-back unfinished.
    ASSERT_TRUE(a.check_key_resets());
    json::Sorted take = json::Sorted::object();
    take["identity"] = id("bob-phone.db");
    auto package = a.request("takeKeyPackage", take);
    ASSERT_TRUE(package && !package->err);
    const std::vector<Bytes> packages{
        net::b64_decode(package->ok_value["bytes"].get<std::string>()).value()};
    ASSERT_TRUE(
        a.store().send_change(rooms[2], message::new_id(), packages, {}, net::now_ms().value()));
    auto ann_accepts = a.accept_key_change(person["cat"], new_key);
    ASSERT_TRUE(ann_accepts) << ann_accepts.error().message();
    ASSERT_EQ(ann_accepts->rooms.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(ann_accepts->rooms[i],
                  (net::RoomKeyChange{rooms[i],
                                      {},
                                      {},
                                      {"another device's key change was first; caught up and "
                                       "skipped"}}));
    EXPECT_EQ(
        ann_accepts->rooms[2],
        (net::RoomKeyChange{rooms[2], {}, {}, {"a key change is already waiting for this room"}}));
    EXPECT_EQ(unfinished("ann-laptop.db"), std::vector<std::string>{person["cat"]});

    // Reading bob's changes made the first two rooms owe their names; ann owns them, so her
    // next pass sends them. That pass still finds the third room's change waiting before it
    // syncs the room; the pass after it finishes the take-back.
    EXPECT_EQ(a.rooms_owing_names(), (std::set<std::string>{rooms[0], rooms[1]}));
    const auto size0 = size(rooms[0]), size1 = size(rooms[1]);
    auto first = pass("ann-laptop.db");
    EXPECT_TRUE(first.take_back_problems.empty());
    EXPECT_TRUE(a.rooms_owing_names().empty());
    EXPECT_GT(size(rooms[0]), size0);
    EXPECT_GT(size(rooms[1]), size1);
    EXPECT_TRUE(a.take_error_notices().empty());
    EXPECT_EQ(unfinished("ann-laptop.db"), std::vector<std::string>{person["cat"]});
    pass("ann-laptop.db");
    EXPECT_TRUE(unfinished("ann-laptop.db").empty());
    EXPECT_TRUE(holds("ann-laptop.db", rooms[2], attic));
    EXPECT_FALSE(holds("ann-laptop.db", rooms[2], desk));
    EXPECT_FALSE(holds("ann-laptop.db", rooms[2], phone));

    // The attic reads what ann posts later.
    for (std::size_t i = 0; i < 3; ++i) {
        auto posted = a.post_with_mentions(rooms[i], "back again " + std::to_string(i), {});
        ASSERT_TRUE(posted) << posted.error().message();
    }
    auto read = pass("cat-attic.db");
    EXPECT_GE(read.messages_received, 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        auto seen = texts("cat-attic.db", rooms[i]);
        EXPECT_NE(std::ranges::find(seen, "back again " + std::to_string(i)), seen.end())
            << rooms[i];
    }
}

TEST_F(TakeBacks, DevicesStillVouchedByTheOldKeyAreProblemsAndStay) {
    sign_up("ann", {"laptop"});
    sign_up("cat", {"desk", "phone"});
    auto &a = dev("ann-laptop.db");
    const auto room = make_room("ann-laptop.db", "Plans");
    add_and_join("ann-laptop.db", room, {"cat-desk.db", "cat-phone.db"});
    const std::string desk = id("cat-desk.db"), phone = id("cat-phone.db");
    const auto phone_key = dev("cat-phone.db").store().identity().value()->second;
    const auto phone_vouch = dev("cat-phone.db").store().vouch(phone_key).value();
    start_over("cat", "attic");
    const std::string attic = id("cat-attic.db");
    // The relay still lists the phone as the old key vouched it.
    keep_old_entry(phone, phone_key, phone_vouch);
    ASSERT_EQ(a.check_key_resets().value(), std::vector<std::string>{person["cat"]});

    auto accepted = a.accept_key_change(person["cat"], account_key("cat-attic.db"));
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_EQ(accepted->problems,
              (decltype(accepted->problems){
                  {phone, "the vouch does not check out with the accepted key"}}));
    ASSERT_EQ(accepted->rooms.size(), 1u);
    EXPECT_EQ(accepted->rooms[0], (net::RoomKeyChange{room, {attic}, {desk}, {}}));
    EXPECT_EQ(sorted_members(room), sorted({id("ann-laptop.db"), phone, attic}));
    EXPECT_TRUE(unfinished("ann-laptop.db").empty());
}

TEST_F(TakeBacks, YetAnotherKeyFinishesTheTakeBackWithOneProblem) {
    sign_up("ann", {"laptop"});
    sign_up("cat", {"desk"});
    auto &a = dev("ann-laptop.db");
    const auto room = make_room("ann-laptop.db", "Plans");
    add_and_join("ann-laptop.db", room, {"cat-desk.db"});
    start_over("cat", "attic");
    const Bytes new_key = account_key("cat-attic.db");
    ASSERT_TRUE(a.check_key_resets());

    // The directory refuses while ann accepts: the key is pinned, the take-back waits, and the
    // pass's retry records the refusal.
    script_err("personDevices", "try later");
    auto refused = a.accept_key_change(person["cat"], new_key);
    ASSERT_FALSE(refused);
    const std::string text =
        "the server refused: the directory does not hold " + person["cat"] + ": try later";
    EXPECT_EQ(refused.error().message(), text);
    EXPECT_EQ(unfinished("ann-laptop.db"), std::vector<std::string>{person["cat"]});
    script_err("personDevices", "try later");
    auto r = pass("ann-laptop.db");
    EXPECT_EQ(r.take_back_problems, (decltype(r.take_back_problems){{person["cat"], text}}));

    // Meanwhile the directory reports a third key: one problem, no rooms, finished.
    json::Sorted third = json::Sorted::object();
    third["person"] = person["cat"];
    third["accountKey"] = std::string(64, 'c');
    test_op("testDirectory", third);
    const auto epoch_before = epoch(room);
    auto accepted = a.accept_key_change(person["cat"], new_key);
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_EQ(accepted->problems,
              (decltype(accepted->problems){
                  {person["cat"], "the directory now reports yet another account key"}}));
    EXPECT_TRUE(accepted->rooms.empty());
    EXPECT_TRUE(unfinished("ann-laptop.db").empty());
    EXPECT_EQ(epoch(room), epoch_before);
    EXPECT_TRUE(holds("ann-laptop.db", room, id("cat-desk.db")));
}

TEST_F(TakeBacks, OwedNamesAreDroppedWithoutAPersonToSendThem) {
    // An agent's client empties the set and sends nothing; a store without an identity gives
    // one error notice.
    struct Case {
        const char *identity;
        std::vector<std::string> notices;
    };
    const Case cases[] = {
        {"ann/agent.0123456789ab.laptop", {}},
        {nullptr,
         {"this device's person could not be read, so the names owed to devices taken back are "
          "not sent: this store has no identity yet; make one before connecting"}},
    };
    int n = 0;
    for (const auto &c : cases) {
        auto st = store::Store::open(dir / ("owed" + std::to_string(n++) + ".db"),
                                     test_support::key(), false);
        ASSERT_TRUE(st) << st.error().message();
        if (c.identity) {
            ASSERT_TRUE(st->create_identity(c.identity));
        }
        auto client =
            net::Client::make(std::move(*st), "http://127.0.0.1:1", net::own_store_services());
        ASSERT_TRUE(client) << client.error().message();
        client->rooms_owing_names().insert("somewhere");
        client->send_owed_names();
        EXPECT_TRUE(client->rooms_owing_names().empty());
        EXPECT_EQ(client->take_error_notices(), c.notices);
    }
}

} // namespace
