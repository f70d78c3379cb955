// Adding people and devices, Welcomes, rejoins and membership upkeep through the stand-in relay:
// every person signed up through the relay's test provider, every device a store file of its
// own, published with its key packages and reopened between steps.
#include "core/net/directory.h"
#include "core/net/fields.h"
#include "core/net/login.h"
#include "core/net/net.h"
#include "core/net/own_store.h"
#include "core/records/agent.h"
#include "core/records/message.h"
#include "core/records/removal_order.h"
#include "core/records/role_record.h"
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

    // The relay lists these removals, each with the evidence given (none for an empty text).
    void set_removals(const std::string &room,
                      const std::vector<std::pair<std::string, removal_order::Signed>> &listed) {
        json::Sorted body = json::Sorted::object();
        body["room"] = room;
        body["removals"] = json::Sorted::array();
        for (const auto &[identity, order] : listed) {
            json::Sorted entry = json::Sorted::object();
            entry["identity"] = identity;
            if (!order.text.empty())
                entry["order"] = {{"text", order.text}, {"sig", encoding::hex(order.sig)}};
            body["removals"].push_back(entry);
        }
        test_op("testMembership", body);
    }
    // An order signed with the account key of the device's person.
    removal_order::Signed order_by(const std::string &file, removal_order::Kind kind,
                                   std::optional<std::string> room,
                                   std::optional<std::string> identity) {
        auto &c = dev(file);
        auto me = c.identity();
        EXPECT_TRUE(me);
        removal_order::Order order{kind, std::string(*net::person_of(*me)), std::move(room),
                                   std::move(identity), *net::now_ms()};
        auto signed_order = c.store().sign_removal(order);
        EXPECT_TRUE(signed_order) << signed_order.error().message();
        return signed_order.value_or(removal_order::Signed{});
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

    // Two removals in one page: one change removes both. cat took both devices off the account.
    set_removals(room, {{id("cat-desk.db"), order_by("cat-tablet.db", removal_order::Kind::device,
                                                     std::nullopt, id("cat-desk.db"))},
                        {id("cat-phone.db"), order_by("cat-tablet.db", removal_order::Kind::device,
                                                      std::nullopt, id("cat-phone.db"))}});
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
    set_removals(room, {{id("cat-desk.db"), order_by("ann-laptop.db", removal_order::Kind::remove,
                                                     room, id("cat-desk.db"))}});
    auto &c = reopen("cat-desk.db");
    const auto epoch = room_state(room)["epoch"].get<std::uint64_t>();
    auto r = c.sync_room(room);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->removals_carried.empty());
    EXPECT_TRUE(*c.store().room_left(room));
    EXPECT_EQ(room_state(room)["epoch"].get<std::uint64_t>(), epoch) << "nothing queued";
}

// The relay cannot remove anyone: a listing without evidence the member's device can check is
// ignored and noted once, and the owner stays in her room.
TEST_F(Members, RemovalsWithoutCheckableEvidenceAreIgnoredAndNotedOnce) {
    sign_up("ann", {"laptop"});
    sign_up("cat", {"desk"});
    sign_up("dan", {"pc"});
    const std::string room = shared_room();
    const std::string owner = id("ann-laptop.db"), desk = id("cat-desk.db");
    auto forged = order_by("ann-laptop.db", removal_order::Kind::remove, room, owner);
    forged.sig[3] ^= 1;
    struct Case {
        const char *what;
        removal_order::Signed order;
        std::string why;
    } cases[] = {
        {"no order", {}, "no signed order came with it"},
        {"a member who is no owner or admin",
         order_by("cat-desk.db", removal_order::Kind::remove, room, owner),
         "its signer " + person["cat"] + " may not remove " + owner},
        {"a signature that does not check out", forged, "its signature does not check out"},
        {"an order for another room",
         order_by("ann-laptop.db", removal_order::Kind::remove, "elsewhere", owner),
         "the removal order is for another room"},
        {"another person's leave", order_by("cat-desk.db", removal_order::Kind::leave, room, {}),
         "the leave is another person's"},
        {"another person's device removal",
         order_by("cat-desk.db", removal_order::Kind::device, std::nullopt, owner),
         "the device removal is another person's"},
        {"a signer this device has no key of",
         order_by("dan-pc.db", removal_order::Kind::remove, room, owner),
         "the account key of its signer " + person["dan"] + " is not known here"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        set_removals(room, {{owner, c.order}});
        auto &desk_client = reopen("cat-desk.db");
        const auto epoch = room_state(room)["epoch"].get<std::uint64_t>();
        auto r = desk_client.sync_room(room);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(r->removals_carried.empty());
        EXPECT_EQ(r->removals_refused, (std::vector<net::RoomIdentityText>{{room, owner, c.why}}));
        // Noted once per client.
        auto again = desk_client.sync_room(room);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->removals_refused.empty());
        EXPECT_EQ(room_state(room)["epoch"].get<std::uint64_t>(), epoch) << "nothing committed";
        EXPECT_FALSE(*desk_client.store().change_waits(room));
        EXPECT_TRUE(holds("cat-desk.db", room, owner));
    }
    // A listing of this device itself without evidence does not make it leave.
    set_removals(room, {{desk, {}}});
    auto &c = reopen("cat-desk.db");
    ASSERT_TRUE(c.sync_room(room));
    EXPECT_FALSE(*c.store().room_left(room));
    auto members = relay_members(room);
    std::ranges::sort(members);
    std::vector<std::string> both{owner, desk};
    std::ranges::sort(both);
    EXPECT_EQ(members, both);
}

// Removals ordered through the relay's own requests, with the evidence the ordering device
// signs, are carried out by another member's device: an admin's order, a person leaving, and a
// device its account removed.
TEST_F(Members, OrderedLeftAndRemovedDevicesAreCarriedOutByAnotherMember) {
    sign_up("ann", {"laptop"});
    sign_up("cat", {"desk", "phone"});
    sign_up("dan", {"pc"});
    sign_up("eve", {"pc"});
    auto &a = dev("ann-laptop.db");
    const std::string room = make_room("ann-laptop.db", "Plans");
    ASSERT_TRUE(
        a.add(room, {id("cat-desk.db"), id("cat-phone.db"), id("dan-pc.db"), id("eve-pc.db")}));
    for (const std::string file : {"cat-desk.db", "cat-phone.db", "dan-pc.db", "eve-pc.db"}) {
        await_push(file);
        pass(file);
        ASSERT_TRUE(holds(file, room, id(file)));
    }
    ASSERT_TRUE(a.change_roles(
        room, [&](role_record::RoomRecord &r) { r.admins.push_back(person["dan"]); }));
    ASSERT_TRUE(reopen("dan-pc.db").sync_room(room));

    // dan (an admin) orders eve's removal without committing it.
    auto &d = dev("dan-pc.db");
    json::Sorted body = json::Sorted::object();
    body["room"] = room;
    body["identity"] = id("eve-pc.db");
    body["order"] = *net::signed_removal(d.store(), id("dan-pc.db"), removal_order::Kind::remove,
                                         room, id("eve-pc.db"));
    auto ordered = d.request("removal", body);
    ASSERT_TRUE(ordered && ordered->ok());
    // cat's phone is taken off cat's account; ann's device carries both out in one change.
    auto removed = reopen("cat-desk.db").remove_device(id("cat-phone.db"));
    ASSERT_TRUE(removed) << removed.error().message();
    auto r = reopen("ann-laptop.db").sync_room(room);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->removals_refused.empty()) << r->removals_refused.front().text;
    auto carried = r->removals_carried;
    std::ranges::sort(carried);
    std::vector<std::pair<std::string, std::string>> both{{room, id("cat-phone.db")},
                                                          {room, id("eve-pc.db")}};
    std::ranges::sort(both);
    EXPECT_EQ(carried, both);

    // cat leaves: dan's device carries it out.
    ASSERT_TRUE(reopen("cat-desk.db").leave_room(room));
    auto left = reopen("dan-pc.db").sync_room(room);
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_EQ(left->removals_carried,
              (std::vector<std::pair<std::string, std::string>>{{room, id("cat-desk.db")}}));
    auto members = relay_members(room);
    std::ranges::sort(members);
    std::vector<std::string> kept{id("ann-laptop.db"), id("dan-pc.db")};
    std::ranges::sort(kept);
    EXPECT_EQ(members, kept);
}

// Three clients: ann's laptop takes her phone off the account. The relay cuts the phone off at
// once and lists its removal, signed with the account key, in the room; bob's next sync commits
// it, and the phone can neither read bob's next message nor post.
TEST_F(Members, ARemovedDeviceIsCutOffAndLeavesEveryRoomWithinOneSync) {
    sign_up("ann", {"laptop", "phone"});
    sign_up("bob", {"pc"});
    const std::string phone = id("ann-phone.db");
    const std::string room = make_room("ann-laptop.db", "Plans");
    const std::string other = make_room("ann-laptop.db", "Other");
    add_and_join("ann-laptop.db", room, {"ann-phone.db", "bob-pc.db"});
    add_and_join("ann-laptop.db", other, {"ann-phone.db", "bob-pc.db"});
    auto &p = dev("ann-phone.db");
    ASSERT_FALSE(p.is_dead());

    auto removed = dev("ann-laptop.db").remove_device(phone);
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(*removed, std::vector<std::string>{phone});

    // The phone's connection is closed at once and it cannot sign in again.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!p.is_dead() && std::chrono::steady_clock::now() < until) {
        p.drain_incoming();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(p.is_dead());
    auto again = p.connect();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "this device is not known to quendal: unknown device");

    // One sync of bob's device takes the phone out of every room.
    await_push("bob-pc.db");
    auto r = pass("bob-pc.db");
    auto carried = r.removals_carried;
    std::ranges::sort(carried);
    std::vector<std::pair<std::string, std::string>> both{{room, phone}, {other, phone}};
    std::ranges::sort(both);
    EXPECT_EQ(carried, both);
    for (const auto &in : {room, other}) {
        auto members = relay_members(in);
        EXPECT_EQ(std::ranges::find(members, phone), members.end()) << in;
        EXPECT_FALSE(holds("bob-pc.db", in, phone)) << in;
    }

    // bob's next message does not reach the phone, and the phone cannot post.
    post("bob-pc.db", room, "after the phone left");
    EXPECT_FALSE(p.sync_room(room));
    auto seen = texts("ann-phone.db", room);
    EXPECT_EQ(std::ranges::find(seen, "after the phone left"), seen.end());
    ASSERT_TRUE(p.store().send_message_with_mentions(room, message::new_id(), "from the phone", {},
                                                     *net::now_ms(),
                                                     [](const auto &) { return false; }));
    EXPECT_FALSE(p.sync_room(room));
    auto bob_seen = texts("bob-pc.db", room);
    ASSERT_TRUE(dev("bob-pc.db").sync_room(room));
    bob_seen = texts("bob-pc.db", room);
    EXPECT_EQ(std::ranges::find(bob_seen, "from the phone"), bob_seen.end());
    EXPECT_NE(std::ranges::find(bob_seen, "after the phone left"), bob_seen.end());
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

// Catching up on several agents joining a room in one sync: the members and messages a device
// ends with equal those of a device that synced after each join.
class AgentJoins : public signed_up::People {
protected:
    // Makes the agent `id` (12 hex digits) of the owner's device in the store file "{file}",
    // vouched, published and stocked with key packages; the owner adds it to the room (one key
    // change) and the agent joins from its Welcome when `join` is set.
    void make_agent(const std::string &owner, const std::string &file, const std::string &id,
                    const std::string &room, bool join) {
        const std::string &me = this->id(owner);
        const auto slash = me.find('/');
        auto identity = agent::agent_identity(me.substr(0, slash), id, me.substr(slash + 1));
        ASSERT_TRUE(identity) << identity.error();
        {
            auto st = store::Store::open(store_path(file), test_support::key(), false);
            ASSERT_TRUE(st) << st.error().message();
            auto key = st->create_identity(*identity);
            ASSERT_TRUE(key) << key.error().message();
            auto vouch = dev(owner).store().vouch_agent(*identity, *key);
            ASSERT_TRUE(vouch) << vouch.error().message();
            auto published = dev(owner).publish_agent_device(*identity, *key, *vouch);
            ASSERT_TRUE(published) << published.error().message();
        }
        identity_of[file] = *identity;
        ASSERT_TRUE(dev(file).publish_key_packages(3));
        if (join) {
            add_and_join(owner, room, {file});
            return;
        }
        auto added = dev(owner).add(room, {*identity});
        ASSERT_TRUE(added) << added.error().message();
    }

    std::vector<std::string> members(const std::string &file, const std::string &room) {
        auto m = dev(file).store().members(room);
        EXPECT_TRUE(m) << m.error().message();
        auto out = m.value_or(std::vector<std::string>{});
        std::ranges::sort(out);
        return out;
    }
};

// ann adds six of her agents, one key change each, then posts. cat syncs after every join; bob
// and cat's agent (which joined before ann's agents) catch up on all of it in one sync each.
TEST_F(AgentJoins, OneCatchUpOnSeveralJoinsEndsAsSyncingEachStep) {
    sign_up("ann", {"laptop"});
    sign_up("bob", {"pc"});
    sign_up("cat", {"desk"});
    const std::string room = make_room("ann-laptop.db", "Plans");
    add_and_join("ann-laptop.db", room, {"bob-pc.db", "cat-desk.db"});
    make_agent("cat-desk.db", "cat-agent.db", "0000000000c1", room, true);
    pass("bob-pc.db");
    pass("ann-laptop.db");

    const std::vector<std::string> ids{"00000000000a", "00000000000b", "00000000000c",
                                       "00000000000d", "00000000000e", "00000000000f"};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        make_agent("ann-laptop.db", "ann-agent" + std::to_string(i) + ".db", ids[i], room, false);
        pass("cat-desk.db");
    }
    post("ann-laptop.db", room, "the agents are in");
    pass("cat-desk.db");
    const auto stepwise = members("cat-desk.db", room);
    ASSERT_EQ(stepwise, members("ann-laptop.db", room));
    EXPECT_EQ(stepwise.size(), 4u + ids.size());
    const auto relay_before = relay_members(room);

    for (const std::string file : {"cat-agent.db", "bob-pc.db"}) {
        SCOPED_TRACE(file);
        auto caught_up = dev(file).sync_all();
        ASSERT_TRUE(caught_up) << caught_up.error().message();
        EXPECT_TRUE(caught_up->room_failures.empty()) << caught_up->room_failures.front().second;
        EXPECT_TRUE(caught_up->unreadable_entries.empty())
            << caught_up->unreadable_entries.front().second;
        EXPECT_EQ(members(file, room), stepwise);
        const auto held = texts(file, room);
        EXPECT_NE(std::ranges::find(held, "the agents are in"), held.end());
        // A second sync finds nothing left over.
        auto again = dev(file).sync_all();
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(members(file, room), stepwise);
    }
    // Nobody repaired the room from an older member list.
    auto relay_after = relay_members(room);
    auto sorted_before = relay_before;
    std::ranges::sort(sorted_before);
    std::ranges::sort(relay_after);
    EXPECT_EQ(relay_after, sorted_before);
    post("bob-pc.db", room, "welcome, agents");
    pass("ann-laptop.db");
    const auto ann_texts = texts("ann-laptop.db", room);
    EXPECT_NE(std::ranges::find(ann_texts, "welcome, agents"), ann_texts.end());
}

// ann owns the room and her agent is in it; bob brings his agent, then ann bars bob's agents.
// Devices that read the join only after the bar (ann's agent, cat) judge it by the roles in
// force when it was made and follow it; an agent bob adds after the bar is still refused.
TEST_F(AgentJoins, AJoinMadeBeforeABarIsFollowedWhenReadAfterIt) {
    sign_up("ann", {"laptop"});
    sign_up("bob", {"pc"});
    sign_up("cat", {"desk"});
    const std::string room = make_room("ann-laptop.db", "Plans");
    add_and_join("ann-laptop.db", room, {"bob-pc.db", "cat-desk.db"});
    make_agent("ann-laptop.db", "ann-agent.db", "0000000000a1", room, true);
    pass("bob-pc.db");
    pass("cat-desk.db");
    post("ann-laptop.db", room, "before");
    for (const std::string file : {"ann-agent.db", "cat-desk.db"}) {
        auto synced = dev(file).sync_all();
        ASSERT_TRUE(synced) << synced.error().message();
        ASSERT_TRUE(synced->room_failures.empty()) << synced->room_failures.front().second;
    }

    make_agent("bob-pc.db", "bob-agent.db", "0000000000b1", room, false);
    pass("ann-laptop.db");
    const auto with_bobs = members("ann-laptop.db", room);
    ASSERT_EQ(with_bobs.size(), 5u);
    auto barred = dev("ann-laptop.db").allow_agents(room, person["bob"], false);
    ASSERT_TRUE(barred) << barred.error().message();
    post("ann-laptop.db", room, "after the bar");
    const auto relay_before = relay_members(room);

    for (const std::string file : {"ann-agent.db", "cat-desk.db"}) {
        SCOPED_TRACE(file);
        auto caught_up = dev(file).sync_all();
        ASSERT_TRUE(caught_up) << caught_up.error().message();
        EXPECT_TRUE(caught_up->room_failures.empty()) << caught_up->room_failures.front().second;
        EXPECT_TRUE(caught_up->unreadable_entries.empty())
            << caught_up->unreadable_entries.front().second;
        EXPECT_EQ(members(file, room), with_bobs);
        const auto held = texts(file, room);
        EXPECT_NE(std::ranges::find(held, "after the bar"), held.end());
        auto roles = dev(file).store().roles(room);
        ASSERT_TRUE(roles) << roles.error().message();
        ASSERT_TRUE(*roles);
        EXPECT_EQ((*roles)->no_agents, std::vector<std::string>{person["bob"]});
    }
    auto relay_after = relay_members(room);
    auto sorted_before = relay_before;
    std::ranges::sort(sorted_before);
    std::ranges::sort(relay_after);
    EXPECT_EQ(relay_after, sorted_before);

    // Barred now, bob brings another agent: that key change is refused.
    pass("bob-pc.db");
    make_agent("bob-pc.db", "bob-agent2.db", "0000000000b2", room, false);
    auto refused = dev("ann-agent.db").sync_all();
    ASSERT_TRUE(refused) << refused.error().message();
    ASSERT_EQ(refused->room_failures.size(), 1u);
    EXPECT_NE(
        refused->room_failures.front().second.find("an agent key does not change who is in a room"),
        std::string::npos)
        << refused->room_failures.front().second;
    EXPECT_EQ(members("ann-agent.db", room), with_bobs);
}

} // namespace
