// Adding people and devices, Welcomes, rejoins and membership upkeep through the stand-in relay:
// every person signed up through the relay's test provider, every device a store file of its
// own, published with its key packages and reopened between steps.
#include "core/net/directory.h"
#include "core/net/fields.h"
#include "core/net/login.h"
#include "core/net/net.h"
#include "core/net/own_store.h"
#include "core/records/message.h"
#include "core/rooms/key_changes.h"
#include "core/rooms/room_sync.h"
#include "core/store/messages.h"
#include "core/store/store.h"
#include "core/sync/rejoins.h"
#include "core/testing/relay_process.h"
#include "core/testing/signed_up_fixture.h"
#include "core/testing/test_support.h"
#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

class Members : public signed_up::People {
protected:
    json::Sorted room_state(const std::string &room) {
        json::Sorted body = json::Sorted::object();
        body["room"] = room;
        return test_op("testRoom", body);
    }
    void set_lists(const std::string &room, const std::string &kind,
                   const std::vector<std::string> &identities) {
        json::Sorted body = json::Sorted::object();
        body["room"] = room;
        body[kind] = identities;
        test_op("testMembership", body);
    }

    // ann's laptop makes the room "Plans" and adds cat's desk to it; cat's desk joins.
    std::string shared_room() {
        auto room = make_room("ann-laptop.db", "Plans");
        auto added = dev("ann-laptop.db").add(room, {id("cat-desk.db")});
        EXPECT_TRUE(added) << added.error().message();
        await_push("cat-desk.db");
        auto joined = pass("cat-desk.db");
        EXPECT_TRUE(joined.welcome_failures.empty()) << joined.welcome_failures.front().second;
        EXPECT_TRUE(holds("cat-desk.db", room, id("cat-desk.db")));
        return room;
    }
};

TEST_F(Members, APersonsTwoDevicesJoinFromTheirWelcomesAndReadOn) {
    sign_up("ann", {"laptop"});
    sign_up("cat", {"desk", "phone"});
    auto &a = dev("ann-laptop.db");
    ASSERT_TRUE(a.set_display_name("Ann"));
    const std::string room = make_room("ann-laptop.db", "Plans");
    const auto epoch = room_state(room)["epoch"].get<std::uint64_t>();
    const auto lookups = count("lookup"), takes = count("takeKeyPackage");

    ASSERT_TRUE(a.add(room, {id("cat-desk.db"), id("cat-phone.db")}));
    EXPECT_EQ(count("lookup"), lookups + 2);
    EXPECT_EQ(count("takeKeyPackage"), takes + 2);
    EXPECT_EQ(room_state(room)["epoch"].get<std::uint64_t>(), epoch + 1) << "one key change";
    auto members = relay_members(room);
    std::ranges::sort(members);
    std::vector<std::string> expected{id("ann-laptop.db"), id("cat-desk.db"), id("cat-phone.db")};
    std::ranges::sort(expected);
    EXPECT_EQ(members, expected);
    EXPECT_TRUE(a.store().welcomes_to_deliver()->empty()) << "both Welcomes are with the relay";

    // Each newcomer takes the Welcome pushed when it connects; ann and the other cat device are
    // unknown to it at the join and are looked up before the second try.
    const auto taken = count("welcomeTaken");
    for (const std::string file : {"cat-desk.db", "cat-phone.db"}) {
        const auto before = count("lookup");
        reopen(file);
        await_push(file);
        auto r = pass(file);
        EXPECT_TRUE(r.welcome_failures.empty())
            << r.welcome_failures.front().first << ": " << r.welcome_failures.front().second;
        EXPECT_TRUE(holds(file, room, id(file)));
        EXPECT_EQ(count("lookup"), before + 2) << file;
    }
    EXPECT_EQ(count("welcomeTaken"), taken + 2);

    post("ann-laptop.db", room, "see you at five");
    for (const std::string file : {"cat-desk.db", "cat-phone.db"}) {
        reopen(file);
        auto r = pass(file);
        EXPECT_GE(r.messages_received, 1u) << file;
        auto seen = texts(file, room);
        EXPECT_NE(std::ranges::find(seen, "see you at five"), seen.end()) << file;
        EXPECT_EQ(*dev(file).store().room_name(room), std::optional<std::string>("Plans"));
        EXPECT_EQ(*dev(file).store().display_name(room, person["ann"]),
                  std::optional<std::string>("Ann"));
    }

    // Adding devices already checked: members are passed over, the rest sorted.
    auto none = a.add_devices(room, {{id("cat-phone.db"), {}, {}}});
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->empty());
}

TEST_F(Members, AddsThatDoNotCheckOutQueueNothing) {
    sign_up("ann", {"laptop"});
    sign_up("cat", {"desk", "phone", "tablet"});
    auto &a = dev("ann-laptop.db");
    const std::string room = make_room("ann-laptop.db", "Plans");
    ASSERT_TRUE(a.add(room, {id("cat-desk.db")})) << "pins cat's account key";
    const std::string phone = id("cat-phone.db"), tablet = id("cat-tablet.db");

    // A vouch the account key did not make.
    json::Sorted forged = json::Sorted::object();
    forged["identity"] = phone;
    forged["vouch"] = std::string(128, '0');
    test_op("testDirectory", forged);
    auto takes = count("takeKeyPackage");
    auto refused = a.add(room, {phone});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the server refused: the vouch for " + phone +
                                             " does not check out with " + person["cat"] +
                                             "'s account key");
    EXPECT_EQ(count("takeKeyPackage"), takes);
    EXPECT_FALSE(*a.store().change_waits(room));

    // A changed account key is recorded as waiting, then refused.
    json::Sorted changed = json::Sorted::object();
    changed["person"] = person["cat"];
    changed["accountKey"] = std::string(64, 'e');
    test_op("testDirectory", changed);
    refused = reopen("ann-laptop.db").add(room, {tablet});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "the server refused: " + person["cat"] + "'s account key changed; not trusted");
    auto waiting = dev("ann-laptop.db").store().waiting_key_changes();
    ASSERT_TRUE(waiting && waiting->size() == 1u);
    EXPECT_EQ(waiting->front().person, person["cat"]);
    EXPECT_EQ(count("takeKeyPackage"), takes);
    EXPECT_FALSE(*dev("ann-laptop.db").store().change_waits(room));
}

TEST_F(Members, ABadWelcomeIsReportedOncePerClient) {
    sign_up("ann", {"laptop"});
    sign_up("cat", {"desk", "phone"});
    const std::string room = shared_room();
    json::Sorted last = json::Sorted::object();
    last["op"] = "welcome";
    const auto seq = test_op("testLast", last)["seq"].get<std::uint64_t>();

    // ann's device hands the relay a Welcome for cat's phone that is no Welcome at all.
    json::Sorted bad = json::Sorted::object();
    bad["to"] = id("cat-phone.db");
    bad["room"] = room;
    bad["seq"] = seq;
    bad["bytes"] = "AAAA";
    ASSERT_TRUE(dev("ann-laptop.db").request("welcome", bad)->ok());

    auto &phone = reopen("cat-phone.db");
    await_push("cat-phone.db");
    auto first = pass("cat-phone.db");
    ASSERT_EQ(first.welcome_failures.size(), 1u);
    EXPECT_EQ(first.welcome_failures.front().first, room);
    ASSERT_EQ(first.bad_welcomes.size(), 1u);
    EXPECT_EQ(first.bad_welcomes.front().first, room);
    EXPECT_EQ(count("welcomeBad"), 1u);

    // The relay pushes it again at the next connect; the same client reports it no more.
    phone.disconnect();
    ASSERT_TRUE(phone.connect());
    await_push("cat-phone.db");
    auto second = pass("cat-phone.db");
    EXPECT_EQ(second.welcome_failures.size(), 1u);
    EXPECT_TRUE(second.bad_welcomes.empty());
    EXPECT_EQ(count("welcomeBad"), 1u);
    EXPECT_FALSE(holds("cat-phone.db", room, id("cat-phone.db")));
}

TEST_F(Members, OnlyMembersHandTheRelayWelcomes) {
    sign_up("ann", {"laptop"});
    sign_up("cat", {"desk"});
    sign_up("dan", {"pc"});
    const std::string room = shared_room();
    json::Sorted body = json::Sorted::object();
    body["to"] = id("cat-desk.db");
    body["room"] = room;
    body["seq"] = 1;
    body["bytes"] = "AAAA";
    auto reply = dev("dan-pc.db").request("welcome", body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->err, std::optional<std::string>("not a member of this room"));
    json::Sorted change = json::Sorted::object();
    change["room"] = room;
    change["seq"] = 1;
    reply = dev("dan-pc.db").request("keyChange", change);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->err, std::optional<std::string>("not a member of this room"));
}

TEST_F(Members, AWelcomeRefusedForAnotherRoomFailsOnlyThatRoom) {
    sign_up("ann", {"laptop"});
    sign_up("cat", {"desk", "phone"});
    auto &a = dev("ann-laptop.db");
    const std::string r_room = make_room("ann-laptop.db", "Plans");
    const std::string b_room = make_room("ann-laptop.db", "Books");

    // B's Welcome stays with ann's device: the relay is busy when the add's sync offers it.
    script_err("welcome", "busy");
    ASSERT_TRUE(a.add(b_room, {id("cat-desk.db")}));
    ASSERT_EQ(a.store().welcomes_to_deliver()->size(), 1u);

    // R's change waits in the outbox; the pass sends it while syncing R and then offers both
    // Welcomes, B's first.
    auto kp = dev("cat-phone.db").request("takeKeyPackage", [&] {
        json::Sorted b = json::Sorted::object();
        b["identity"] = id("cat-phone.db");
        return b;
    }());
    ASSERT_TRUE(kp && kp->ok());
    const std::vector<Bytes> kps{*net::frame_bytes(kp->ok_value, "bytes")};
    ASSERT_TRUE(a.store().send_change(r_room, message::new_id(), kps, {}, *net::now_ms()));
    script_err("welcome", "not a member of this room");
    auto r = pass("ann-laptop.db");
    EXPECT_TRUE(r.room_failures.empty());
    EXPECT_EQ(r.welcome_failures, (decltype(r.welcome_failures){
                                      {b_room, "the server refused: not a member of this room"}}));
    EXPECT_EQ(r.welcomes_delivered, 1u) << "R's own Welcome";
    EXPECT_FALSE(*a.store().room_left(r_room));
    EXPECT_FALSE(*a.store().room_deleted(r_room));
    EXPECT_TRUE(*a.store().room_left(b_room));
    EXPECT_TRUE(a.store().welcomes_to_deliver()->empty());

    await_push("cat-phone.db");
    auto joined = pass("cat-phone.db");
    EXPECT_TRUE(joined.welcome_failures.empty());
    EXPECT_TRUE(holds("cat-phone.db", r_room, id("cat-phone.db")));
}

TEST_F(Members, ARefusedWelcomeWaitsForTheNextPass) {
    sign_up("ann", {"laptop"});
    sign_up("cat", {"desk"});
    auto &a = dev("ann-laptop.db");
    const std::string room = make_room("ann-laptop.db", "Plans");
    script_err("welcome", "busy");
    ASSERT_TRUE(a.add(room, {id("cat-desk.db")}));
    const auto offered = count("welcome");
    ASSERT_TRUE(a.sync_room(room));
    EXPECT_EQ(count("welcome"), offered) << "not offered again before the next pass";
    auto r = pass("ann-laptop.db");
    EXPECT_EQ(r.welcomes_delivered, 1u);
    EXPECT_TRUE(r.welcome_failures.empty());
    await_push("cat-desk.db");
    pass("cat-desk.db");
    EXPECT_TRUE(holds("cat-desk.db", room, id("cat-desk.db")));
}

TEST_F(Members, ARestoredDeviceIsCheckedAndAddedBack) {
    sign_up("ann", {"laptop"});
    sign_up("cat", {"desk", "restored"});
    const std::string room = shared_room();
    ASSERT_FALSE(holds("ann-laptop.db", room, id("cat-restored.db")));

    // The restored device asks; the relay names it in a notice and in read answers.
    json::Sorted body = json::Sorted::object();
    body["room"] = room;
    auto asked = dev("cat-restored.db").request("rejoin", body);
    ASSERT_TRUE(asked);
    EXPECT_EQ(*net::rejoin_answer(room, asked->err), std::nullopt);

    const auto lookups = count("lookup");
    const auto epoch = room_state(room)["epoch"].get<std::uint64_t>();
    auto r = pass("ann-laptop.db");
    EXPECT_TRUE(r.rejoins_refused.empty()) << r.rejoins_refused.front().text;
    EXPECT_EQ(count("lookup"), lookups + 1) << "one check for the notice and the read answer";
    EXPECT_EQ(room_state(room)["epoch"].get<std::uint64_t>(), epoch + 1) << "one add";
    EXPECT_TRUE(holds("ann-laptop.db", room, id("cat-restored.db")));

    reopen("cat-restored.db");
    await_push("cat-restored.db");
    auto back = pass("cat-restored.db");
    EXPECT_TRUE(back.welcome_failures.empty());
    EXPECT_TRUE(holds("cat-restored.db", room, id("cat-restored.db")));
    // Taken back, it is named no more.
    auto again = pass("ann-laptop.db");
    EXPECT_TRUE(again.rejoins_refused.empty());
    EXPECT_EQ(room_state(room)["epoch"].get<std::uint64_t>(), epoch + 1);
}

TEST_F(Members, RejoinsThatDoNotCheckOutAreListedAndThePassGoesOn) {
    sign_up("ann", {"laptop"});
    sign_up("cat", {"desk", "bare"}, false);
    sign_up("dan", {"pc"});
    auto &a = dev("ann-laptop.db");
    ASSERT_TRUE(dev("cat-desk.db").publish_key_packages(5));
    const std::string room = shared_room();

    // Someone ann's device never pinned: refused before any look-up.
    json::Sorted push = json::Sorted::object();
    push["frames"] = json::Sorted::array();
    json::Sorted notice = json::Sorted::object();
    notice["t"] = "rejoin";
    notice["room"] = room;
    notice["identity"] = id("dan-pc.db");
    push["frames"].push_back(notice);
    ASSERT_TRUE(a.request("testPush", push));
    // A device of cat with no key package left: its add is refused.
    json::Sorted body = json::Sorted::object();
    body["room"] = room;
    ASSERT_TRUE(dev("cat-bare.db").request("rejoin", body)->ok());

    const auto lookups = count("lookup");
    auto r = pass("ann-laptop.db");
    EXPECT_EQ(count("lookup"), lookups + 1) << "only cat's device is looked up";
    ASSERT_EQ(r.rejoins_refused.size(), 2u);
    std::ranges::sort(r.rejoins_refused, {}, &net::RoomIdentityText::identity);
    std::vector<net::RoomIdentityText> expected{
        {room, id("cat-bare.db"), "the server refused: no key package for " + id("cat-bare.db")},
        {room, id("dan-pc.db"),
         person["dan"] + "'s account key is not pinned on this device; not adding a rejoin"}};
    std::ranges::sort(expected, {}, &net::RoomIdentityText::identity);
    EXPECT_EQ(r.rejoins_refused, expected);
    EXPECT_TRUE(r.room_failures.empty());
    EXPECT_FALSE(*a.store().change_waits(room));
}

TEST_F(Members, ReadAnswersCarryRemovalsAndReAddStrandedMembers) {
    sign_up("ann", {"laptop"});
    sign_up("cat", {"desk", "phone", "tablet"});
    auto &a = dev("ann-laptop.db");
    const std::string room = make_room("ann-laptop.db", "Plans");
    ASSERT_TRUE(a.add(room, {id("cat-desk.db"), id("cat-phone.db"), id("cat-tablet.db")}));
    for (const std::string file : {"cat-desk.db", "cat-phone.db", "cat-tablet.db"}) {
        await_push(file);
        pass(file);
        ASSERT_TRUE(holds(file, room, id(file)));
    }

    // A stranded member is added again with a fresh key package: one change.
    set_lists(room, "stranded", {id("cat-tablet.db")});
    auto epoch = room_state(room)["epoch"].get<std::uint64_t>();
    auto r = reopen("ann-laptop.db").sync_room(room);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->stranded_readded, (decltype(r->stranded_readded){{room, id("cat-tablet.db")}}));
    EXPECT_EQ(room_state(room)["epoch"].get<std::uint64_t>(), epoch + 1);
    EXPECT_TRUE(holds("ann-laptop.db", room, id("cat-tablet.db")));

    // Two removals in one page: one change removes both.
    set_lists(room, "removals", {id("cat-desk.db"), id("cat-phone.db")});
    epoch = room_state(room)["epoch"].get<std::uint64_t>();
    r = reopen("ann-laptop.db").sync_room(room);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->removals_carried, (decltype(r->removals_carried){{room, id("cat-desk.db")},
                                                                  {room, id("cat-phone.db")}}));
    EXPECT_EQ(room_state(room)["epoch"].get<std::uint64_t>(), epoch + 1);
    EXPECT_EQ(relay_members(room),
              (std::vector<std::string>{id("ann-laptop.db"), id("cat-tablet.db")}));
}

TEST_F(Members, RemovalsThatNameThisDeviceMarkTheRoomLeft) {
    sign_up("ann", {"laptop"});
    sign_up("cat", {"desk"});
    const std::string room = shared_room();
    set_lists(room, "removals", {id("cat-desk.db")});
    auto &c = reopen("cat-desk.db");
    const auto epoch = room_state(room)["epoch"].get<std::uint64_t>();
    auto r = c.sync_room(room);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->removals_carried.empty());
    EXPECT_TRUE(*c.store().room_left(room));
    EXPECT_EQ(room_state(room)["epoch"].get<std::uint64_t>(), epoch) << "nothing queued";
}

TEST(Rejoins, TheChecksAndTheAnswerAreReadExactly) {
    const std::vector<std::uint8_t> key(32, 1), other(32, 2);
    EXPECT_EQ(net::rejoin_check(key, other, key, key, "p/d"),
              std::optional<std::string>("p's account key changed; not trusted"));
    EXPECT_EQ(net::rejoin_check(key, key, key, key, "p/d"),
              std::optional<std::string>("the vouch for p/d does not check out with p's account "
                                         "key"));
    struct Case {
        std::optional<std::string> err;
        std::optional<std::string> reason;
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, std::nullopt},
        {"the room is not open", "the room is not open", std::nullopt},
        {"not a member of this room", "not a member of this room", std::nullopt},
        {"The room is not open", std::nullopt,
         "the server refused: the room refused the rejoin for r: The room is not open"},
        {"the room is not open.", std::nullopt,
         "the server refused: the room refused the rejoin for r: the room is not open."},
    };
    for (const auto &c : cases) {
        auto r = net::rejoin_answer("r", c.err);
        if (c.refusal) {
            ASSERT_FALSE(r) << *c.err;
            EXPECT_EQ(r.error().message(), *c.refusal);
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, c.reason);
        }
    }
}

} // namespace
