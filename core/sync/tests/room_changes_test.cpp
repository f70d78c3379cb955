// Role changes, removing members, leaving and private chats through the stand-in relay, with
// real stores for every device, reopened between steps.
#include "core/net/directory.h"
#include "core/net/fields.h"
#include "core/records/role_record.h"
#include "core/testing/signed_up_fixture.h"
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr std::string_view retry_text = "the room's roles changed; try again";

class RoomChanges : public signed_up::People {
protected:
    store::Roles roles(const std::string &file, const std::string &room) {
        auto r = dev(file).store().roles(room);
        EXPECT_TRUE(r && *r) << (r ? "no roles" : r.error().message());
        return r && *r ? **r : store::Roles{};
    }
    std::uint64_t head_n(const std::string &file, const std::string &room) {
        auto head = dev(file).store().role_head(room);
        EXPECT_TRUE(head && *head) << (head ? "no head" : head.error().message());
        return head && *head ? (*head)->record.n() : 0;
    }
    std::vector<std::string> sorted(std::vector<std::string> v) {
        std::ranges::sort(v);
        return v;
    }
    // Whether the operation succeeded; its error is shown when not.
    bool done(const net::Result<void> &r) {
        EXPECT_TRUE(r) << r.error().message();
        return r.has_value();
    }
    // ann's laptop makes "Plans" with bob's desk and cat's desk in it.
    std::string plans() {
        sign_up("ann", {"laptop"});
        sign_up("bob", {"desk"});
        sign_up("cat", {"desk", "phone"});
        const std::string room = make_room("ann-laptop.db", "Plans");
        add_and_join("ann-laptop.db", room, {"bob-desk.db", "cat-desk.db", "cat-phone.db"});
        return room;
    }
};

TEST_F(RoomChanges, RoleChangesAreTakenAndReachTheMembers) {
    const std::string room = plans();
    auto &a = dev("ann-laptop.db");
    const std::string ann = person["ann"], bob = person["bob"], cat = person["cat"];

    ASSERT_TRUE(done(a.set_role(room, cat, true)));
    ASSERT_TRUE(done(a.set_role(room, bob, true)));
    const auto n = head_n("ann-laptop.db", room);
    const auto sent = count("setRoles");
    ASSERT_TRUE(done(a.set_role(room, bob, true))) << "already an admin: a new record all the same";
    EXPECT_EQ(count("setRoles"), sent + 1);
    EXPECT_EQ(head_n("ann-laptop.db", room), n + 1);
    EXPECT_EQ(roles("ann-laptop.db", room).admins, sorted({bob, cat}));

    ASSERT_TRUE(done(a.set_role(room, cat, false)));
    ASSERT_TRUE(done(a.pass_ownership(room, bob)));
    auto held = roles("ann-laptop.db", room);
    EXPECT_EQ(held.owner, bob);
    EXPECT_EQ(held.admins, std::vector<std::string>{ann}) << "the old owner stays an admin";

    // bob's device learns the roles in force from the room's log.
    auto &b = reopen("bob-desk.db");
    ASSERT_TRUE(b.sync_room(room));
    held = roles("bob-desk.db", room);
    EXPECT_EQ(held.owner, bob);
    EXPECT_EQ(held.admins, std::vector<std::string>{ann});

    ASSERT_TRUE(done(b.set_role(room, cat, true)));
    EXPECT_EQ(roles("bob-desk.db", room).admins, sorted({ann, cat}));
    ASSERT_TRUE(done(b.allow_agents(room, cat, false)));
    ASSERT_TRUE(done(b.allow_agents(room, cat, false)));
    EXPECT_EQ(roles("bob-desk.db", room).no_agents, std::vector<std::string>{cat});

    // An admin changes a setting; everyone's stores agree after reopening.
    ASSERT_TRUE(reopen("ann-laptop.db").sync_room(room));
    ASSERT_TRUE(done(dev("ann-laptop.db").allow_agents(room, cat, true)));
    ASSERT_TRUE(done(dev("ann-laptop.db").set_agent_ceiling(room, 7)));
    for (const std::string file : {"bob-desk.db", "cat-phone.db"}) {
        ASSERT_TRUE(reopen(file).sync_room(room)) << file;
        held = roles(file, room);
        EXPECT_EQ(held.owner, bob) << file;
        EXPECT_EQ(held.admins, sorted({ann, cat})) << file;
        EXPECT_TRUE(held.no_agents.empty()) << file;
        EXPECT_EQ(held.agent_ceiling, std::optional<std::uint32_t>(7)) << file;
        EXPECT_EQ(head_n(file, room), head_n("ann-laptop.db", room)) << file;
    }

    // An admin's record that changes more than settings is the relay's to refuse (after the
    // retry that brings cat's device up to the head); its reason comes back as it is.
    auto refused = reopen("cat-desk.db").pass_ownership(room, cat);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "the server refused: an admin may change the room's settings only");
}

TEST_F(RoomChanges, AStaleRecordIsBuiltOnceMoreFromTheNewHead) {
    const std::string room = plans();
    auto &a = dev("ann-laptop.db");
    ASSERT_TRUE(done(a.set_role(room, person["bob"], true)));
    auto &b = reopen("bob-desk.db");
    ASSERT_TRUE(b.sync_room(room));

    // ann's record lands while bob's device still holds the older head.
    ASSERT_TRUE(done(a.set_suspicious(room, true)));
    const auto sent = count("setRoles"), reads = count("read");
    auto changed = b.allow_agents(room, person["cat"], false);
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(count("setRoles"), sent + 2) << "one retry";
    EXPECT_GT(count("read"), reads);
    auto held = roles("bob-desk.db", room);
    EXPECT_TRUE(held.suspicious_off) << "the second record was built on ann's";
    EXPECT_EQ(held.no_agents, std::vector<std::string>{person["cat"]});
    EXPECT_EQ(head_n("bob-desk.db", room), 3u);

    // The same refusal twice ends the change.
    script_err("setRoles", std::string(retry_text), 2);
    const auto before = count("setRoles");
    auto twice = b.set_agent_files(room, role_record::AgentFiles::Never);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "the server refused: " + std::string(retry_text));
    EXPECT_EQ(count("setRoles"), before + 2) << "no third try";

    // Texts that only look like the retry text are not retried, and nothing is synced.
    for (const std::string &text :
         {std::string(retry_text) + ".", std::string("The room's roles changed; try again")}) {
        script_err("setRoles", text);
        const auto tries = count("setRoles"), read = count("read");
        auto r = b.set_suspicious(room, false);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message(), "the server refused: " + text);
        EXPECT_EQ(count("setRoles"), tries + 1) << text;
        EXPECT_EQ(count("read"), read) << text;
    }

    // A deleted room is marked so.
    json::Sorted body = json::Sorted::object();
    body["room"] = room;
    test_op("testDelete", body);
    auto gone = a.set_role(room, person["cat"], true);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "the server refused: this room was deleted by its owner");
    EXPECT_TRUE(*a.store().room_deleted(room));
}

TEST_F(RoomChanges, RemovalsAreOrderedOneByOneThenMadeInOneChange) {
    const std::string room = plans();
    auto &a = dev("ann-laptop.db");
    ASSERT_TRUE(done(a.set_role(room, person["bob"], true)));
    ASSERT_TRUE(reopen("bob-desk.db").sync_room(room));
    ASSERT_TRUE(reopen("cat-desk.db").sync_room(room));

    // The relay takes the first order and refuses the second (an admin against the owner).
    const std::string desk = id("cat-desk.db"), phone = id("cat-phone.db");
    const std::string laptop = id("ann-laptop.db");
    auto refused = dev("bob-desk.db").remove_identities(room, {desk, laptop, phone});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "the server refused: the removal of " + laptop +
                  " could not be ordered: an admin cannot remove the room's owner (ordered: " +
                  desk + "; not ordered: " + laptop + ", " + phone + ")");
    EXPECT_FALSE(*dev("bob-desk.db").store().change_waits(room)) << "no change queued";
    EXPECT_EQ(relay_members(room).size(), 4u);

    // A refused first order lists nobody as ordered.
    refused = dev("cat-desk.db").remove_identities(room, {id("bob-desk.db")});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "the server refused: the removal of " + id("bob-desk.db") +
                  " could not be ordered: only the room's owner or an admin may remove someone "
                  "else (ordered: none; not ordered: " +
                  id("bob-desk.db") + ")");

    // Identities that are not members: nothing is sent.
    const auto orders = count("removal");
    ASSERT_TRUE(done(a.remove_identities(room, {person["cat"] + "/tablet"})));
    EXPECT_EQ(count("removal"), orders);

    // The owner removes cat: both devices in one change.
    json::Sorted state = json::Sorted::object();
    state["room"] = room;
    const auto epoch = test_op("testRoom", state)["epoch"].get<std::uint64_t>();
    auto removed = reopen("ann-laptop.db").remove_person(room, person["cat"]);
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(count("removal"), orders + 2);
    EXPECT_EQ(test_op("testRoom", state)["epoch"].get<std::uint64_t>(), epoch + 1);
    EXPECT_EQ(sorted(relay_members(room)), sorted({laptop, id("bob-desk.db")}));
    EXPECT_FALSE(holds("ann-laptop.db", room, desk));

    // A removed device's next read marks the room left; it removes nobody any more.
    auto &c = reopen("cat-desk.db");
    ASSERT_TRUE(c.sync_room(room));
    EXPECT_TRUE(*c.store().room_left(room));
    auto after = c.remove_identities(room, {laptop});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(),
              "the server refused: this room is no longer synced: its owner deleted it, or this "
              "device left");
}

TEST_F(RoomChanges, LeavingMarksTheRoomAndTheMembersTakeThePersonOut) {
    const std::string room = plans();
    const std::string other = make_room("ann-laptop.db", "Books");
    add_and_join("ann-laptop.db", other, {"cat-desk.db"});

    auto &c = reopen("cat-desk.db");
    ASSERT_TRUE(done(c.leave_room(room)));
    EXPECT_TRUE(*c.store().room_left(room));
    EXPECT_FALSE(*c.store().room_left(other));
    EXPECT_EQ(count("removal"), 0u) << "leaving sends nothing else";

    // The relay lists both of cat's devices for removal; ann's device carries it out.
    auto r = reopen("ann-laptop.db").sync_room(room);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(sorted(relay_members(room)), sorted({id("ann-laptop.db"), id("bob-desk.db")}));
    auto &phone = reopen("cat-phone.db");
    ASSERT_TRUE(phone.sync_room(room));
    EXPECT_TRUE(*phone.store().room_left(room));

    // Leaving a room its owner deleted marks it deleted.
    json::Sorted body = json::Sorted::object();
    body["room"] = other;
    test_op("testDelete", body);
    auto refused = c.leave_room(other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the server refused: this room was deleted by its owner");
    EXPECT_TRUE(*c.store().room_deleted(other));
    EXPECT_FALSE(*c.store().room_left(other));
}

TEST_F(RoomChanges, PrivateChatsOpenWithThePersonsDevicesOnly) {
    sign_up("ann", {"laptop"});
    sign_up("bob", {"desk", "phone"});
    sign_up("dan", {"pc"});
    const std::string via = make_room("ann-laptop.db", "Plans");
    add_and_join("ann-laptop.db", via, {"bob-desk.db", "bob-phone.db"});
    const std::string ann = person["ann"], bob = person["bob"];

    // bob has an agent, published like a device; it never joins a private chat.
    const std::string agent_identity = bob + "/agent.0123456789ab.desk";
    const auto agent_key = crypto::ed25519_generate();
    auto vouch = dev("bob-desk.db").store().vouch_agent(agent_identity, agent_key.public_key);
    ASSERT_TRUE(vouch) << vouch.error().message();
    ASSERT_TRUE(
        dev("bob-desk.db").publish_agent_device(agent_identity, agent_key.public_key, *vouch));

    auto &a = dev("ann-laptop.db");
    const auto rooms_before = a.store().rooms()->size();

    // A refused opening leaves no trace.
    script_err("openPrivate", "busy");
    auto refused = a.open_private(bob, via);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the server refused: busy");
    EXPECT_EQ(a.store().rooms()->size(), rooms_before);
    EXPECT_EQ(*a.store().unfinished_private_start(ann, bob), std::nullopt);

    // The opening goes through but the change's sending breaks off: the start stays unfinished.
    json::Sorted broken = json::Sorted::object();
    broken["ok"] = "nonsense";
    script("send", broken);
    auto first = a.open_private(bob, via);
    ASSERT_FALSE(first);
    auto unfinished = a.store().unfinished_private_start(ann, bob);
    ASSERT_TRUE(unfinished && *unfinished);
    const std::string chat = **unfinished;
    ASSERT_TRUE(*a.store().change_waits(chat));

    json::Sorted last = json::Sorted::object();
    last["op"] = "openPrivate";
    const auto opened = test_op("testLast", last);
    auto record = role_record::Record::parse(opened["record"]["record"].get<std::string>());
    ASSERT_TRUE(record) << record.error();
    ASSERT_TRUE(record->is_private());
    EXPECT_EQ(record->n(), 0u);
    EXPECT_EQ(record->prev(), "");
    EXPECT_EQ((std::vector<std::string>{record->private_record()->people.begin(),
                                        record->private_record()->people.end()}),
              sorted({ann, bob}))
        << "the two people in byte order";
    EXPECT_EQ(opened["with"], bob);
    EXPECT_EQ(opened["via"], via);

    // A second call takes the same room up again and sends the waiting change.
    const auto takes = count("takeKeyPackage");
    auto second = reopen("ann-laptop.db").open_private(bob, via);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, chat);
    EXPECT_EQ(count("takeKeyPackage"), takes) << "no new key packages";
    EXPECT_EQ(*dev("ann-laptop.db").store().unfinished_private_start(ann, bob), std::nullopt);
    EXPECT_EQ(sorted(relay_members(chat)),
              sorted({id("ann-laptop.db"), id("bob-desk.db"), id("bob-phone.db")}));
    for (const std::string file : {"bob-desk.db", "bob-phone.db"}) {
        auto &b = reopen(file);
        await_push(file);
        auto joined = pass(file);
        EXPECT_TRUE(joined.welcome_failures.empty()) << file;
        EXPECT_TRUE(holds(file, chat, id(file))) << file;
        EXPECT_TRUE(*b.is_private_room(chat)) << file;
    }

    // A private chat has no roles to change and nobody removes the other person.
    auto &c = dev("ann-laptop.db");
    const auto sent = count("setRoles");
    auto role = c.set_role(chat, bob, true);
    ASSERT_FALSE(role);
    EXPECT_EQ(role.error().message(), "the server refused: a private chat has no owner or admins");
    EXPECT_EQ(count("setRoles"), sent);
    auto removal = c.remove_person(chat, bob);
    ASSERT_FALSE(removal);
    EXPECT_EQ(removal.error().message(),
              "the server refused: nobody removes the other person in a private chat");

    // Not with oneself, nor with someone outside the shared room.
    struct Case {
        std::string with;
        std::string error;
    };
    for (const auto &[with, error] : std::vector<Case>{
             {ann, "the server refused: you cannot start a private chat with yourself"},
             {person["dan"], "the server refused: you can start a private chat only with "
                             "someone you share a room with"}}) {
        auto r = c.open_private(with, via);
        ASSERT_FALSE(r) << with;
        EXPECT_EQ(r.error().message(), error);
    }

    // The relay makes the same check of the shared room; its refusal forgets the room.
    const std::string dan = person["dan"], stray = message::new_id();
    auto info = c.store().create_private_room(stray, ann, dan);
    ASSERT_TRUE(info) << info.error().message();
    auto unshared = c.send_private_start(stray, *info, dan, via, {});
    ASSERT_FALSE(unshared);
    EXPECT_EQ(unshared.error().message(), "the server refused: \"" + ann + "\" and \"" + dan +
                                              "\" do not share the room \"" + via + "\"");
    auto rooms = c.store().rooms();
    ASSERT_TRUE(rooms);
    EXPECT_EQ(std::ranges::find(*rooms, stray), rooms->end());
}

} // namespace
