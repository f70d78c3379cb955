// A room's name, description and deletion from the page of the app's window (device A), with
// B and C core clients in the room on their own stores, and the relay's request counts.
#include "app/commands/rooms/room_settings.h"
#include "app/commands/rooms/tests/window/room_world.h"
#include "core/net/fields.h"
#include "core/rooms/key_changes.h"
#include "core/store/roles.h"

#include <gtest/gtest.h>

namespace {

using namespace room_world;
using nlohmann::json;

// Each test drives the page's commands through w->call on device A and then looks at the outcome
// from outside: in the members' stores, in the relay's request counts, or in the number of
// 'changed' events the page received. The world is one shared object, so rooms and counts of one
// test are still there for the next. Tests therefore make their own rooms and compare a request
// count with a value read shortly before.
class RoomSettings : public ::testing::Test {
protected:
    // A world that could not be built stops the test here with its stored reason, before a test
    // body uses the relay or a client.
    void SetUp() override {
        w = &World::get();
        ASSERT_TRUE(w->failure().empty()) << w->failure();
    }
    World *w = nullptr;

    // The relay's running total of requests for op, so callers compare two readings. Asking goes
    // through test_op, which reopens B: a client reference taken from dev("b.db") earlier is stale
    // afterwards.
    std::uint64_t count(const std::string &op) {
        return w->test_op("testCount", {{"op", op}}).get<std::uint64_t>();
    }
    // Writes the roles straight into A's store; the relay and the other devices keep the roles
    // they had. A test can thus make A a plain member, or leave a room without an owner, with no
    // record sent. The ASSERT leaves only the lambda, so the caller goes on after a failure.
    void set_roles(const std::string &room, std::string owner, std::vector<std::string> admins) {
        store::Roles roles;
        roles.owner = std::move(owner);
        roles.admins = std::move(admins);
        w->with_a([&](net::Client &a) {
            ASSERT_TRUE(store::set_roles_at_gen_in(a.store().conn(), room, roles, 1 << 20, 0));
        });
    }
    // A page call that must be refused; its text.
    std::string refused(std::string_view command, const json &args) {
        // A value that is not a string is returned as its JSON text, so a wrong kind of answer
        // shows up in the caller's comparison.
        auto r = w->call(command, args);
        EXPECT_FALSE(r.ok) << command << " " << args;
        return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
    }
    // The dereference unwraps the result of the store read and leaves the inner optional: nullopt
    // means that the room has no such field.
    std::pair<std::optional<std::string>, std::optional<std::string>>
    named_on(net::Client &c, const std::string &room) {
        return {*c.store().room_name(room), *c.store().room_description(room)};
    }
    // B makes a room and adds A, then states the room's role head; A joins and reads it.
    std::string room_of_b(const std::string &name) {
        // This one reference to B is used to the end, so nothing in between may call dev("b.db"),
        // test_op or count, which would close the client behind it.
        auto &b = w->dev("b.db");
        auto made = b.create_room(name);
        EXPECT_TRUE(made) << made.error().message();
        if (!made)
            return {};
        std::vector<std::uint8_t> kp;
        w->with_a([&](net::Client &a) {
            auto p = a.store().key_package();
            ASSERT_TRUE(p) << p.error().message();
            kp = *p;
        });
        auto now = net::now_ms();
        const std::vector<std::vector<std::uint8_t>> kps{kp};
        auto change = b.store().send_change(*made, message::new_id(), kps, {}, *now);
        EXPECT_TRUE(change) << change.error().message();
        auto synced = b.sync_room(*made);
        // One key package went into the change, so one Welcome has to be delivered. A can join
        // only after this sync.
        EXPECT_TRUE(synced && synced->welcomes_delivered == 1);
        w->with_a([&](net::Client &a) { relay_devices::join_pushed_welcome(a, *made); });
        auto named = relay_devices::named_with_roles(b.store(), *made, name);
        EXPECT_TRUE(named);
        if (named) {
            // send_envelope works on B's store; the sync after it takes the role record to the
            // relay, and A's own sync below reads it from there.
            EXPECT_TRUE(b.store().send_envelope(*made, {message::new_id(), *named}, *now,
                                                [](const auto &) { return false; }));
            EXPECT_TRUE(b.sync_room(*made));
        }
        w->with_a([&](net::Client &a) { EXPECT_TRUE(a.sync_room(*made)); });
        return *made;
    }
    bool left_on_a(const std::string &room) {
        bool out = false;
        w->with_a([&](net::Client &a) { out = *a.store().room_left(room); });
        return out;
    }
    bool deleted_on_a(const std::string &room) {
        bool out = false;
        w->with_a([&](net::Client &a) { out = *a.store().room_deleted(room); });
        return out;
    }
};

using Named = std::pair<std::optional<std::string>, std::optional<std::string>>;

TEST_F(RoomSettings, TheNameAndDescriptionReachTheOtherMembersTogether) {
    const std::string room = w->room_with("Before", {"b.db"});

    w->count_changed();
    // The room id is trimmed and so is the description, whose inner \r\n becomes \n: " line
    // one\r\nline two \n" is stored as "line one\nline two".
    auto described = w->call("set_room_description", {{"room", " " + room + " "},
                                                      {"description", " line one\r\nline two \n"}});
    ASSERT_TRUE(described.ok) << described.value;
    EXPECT_EQ(described.value, nullptr);
    EXPECT_EQ(w->changed(), 1);
    {
        auto &b = w->dev("b.db");
        ASSERT_TRUE(b.sync_room(room));
        // The name still reads "Before": changing the description must not drop or alter it on the
        // other side.
        EXPECT_EQ(named_on(b, room), Named("Before", "line one\nline two"));
    }

    w->count_changed();
    // White space at both ends goes, so "  After \t" becomes "After".
    auto renamed = w->call("rename_room", {{"room", room}, {"name", "  After \t"}});
    ASSERT_TRUE(renamed.ok) << renamed.value;
    EXPECT_EQ(w->changed(), 1);
    {
        auto &b = w->dev("b.db");
        ASSERT_TRUE(b.sync_room(room));
        EXPECT_EQ(named_on(b, room), Named("After", "line one\nline two")) << "the old description";
    }

    // The same name again is sent like any other record.
    const auto sends = count("send");
    ASSERT_TRUE(w->call("rename_room", {{"room", room}, {"name", "After"}}).ok);
    EXPECT_EQ(count("send"), sends + 1);

    // White space alone clears the description; the name stays.
    ASSERT_TRUE(w->call("set_room_description", {{"room", room}, {"description", " \r\n\t "}}).ok);
    {
        auto &b = w->dev("b.db");
        ASSERT_TRUE(b.sync_room(room));
        EXPECT_EQ(named_on(b, room), Named("After", std::nullopt));
    }
    // A's own store has to end up with the same pair that B received.
    w->with_a([&](net::Client &a) { EXPECT_EQ(named_on(a, room), Named("After", std::nullopt)); });
}

TEST_F(RoomSettings, RefusalsSendNothing) {
    const std::string room = w->room_with("Checked", {"b.db"});
    const std::string unnamed = w->room_with("Soon unnamed", {});
    // The name row is removed from A's store by hand. A made this room and keeps its rights there,
    // so the missing name is what refuses the description in the last case below.
    w->with_a([&](net::Client &a) {
        ASSERT_TRUE(a.store().conn().run("DELETE FROM room_names WHERE room = ?1", unnamed));
    });
    const std::string member_only = w->room_with("Bob's now", {"b.db"});
    // With B as owner and no admins in A's store, A is a plain member of this room.
    set_roles(member_only, kBPerson, {});
    const std::string chat = w->room_with("Chat", {"b.db"});
    // A chat has an empty owner and both people as admins. A is thus on the admin list and must
    // still be refused, so a check of that list alone would let the two chat cases through.
    set_roles(chat, "", {kAPerson, kBPerson});

    const std::string rename_rights = "only the room's owner and admins rename it";
    const std::string describe_rights = "only the room's owner and admins change its description";
    struct Case {
        std::string command, room, key, value, text;
    };
    // Each row has a single fault, so its text shows which check answered. Lengths sit one past
    // the limit: 101 characters against 100, and 501 against 500. The control characters stand
    // inside the text, as in "a\tb", because white space at the ends is trimmed and would not be
    // refused.
    const std::vector<Case> cases{
        {"rename_room", "  ", "name", "Fine", "the room is empty"},
        {"set_room_description", "\t", "description", "Fine", "the room is empty"},
        {"rename_room", room, "name", " \t ", "the room's name is empty"},
        {"rename_room", room, "name", std::string(101, 'n'),
         "invalid message: name: must be at most 100 characters"},
        {"rename_room", room, "name", "two\nlines",
         "invalid message: name: may not hold control characters"},
        {"set_room_description", room, "description", "a\tb",
         "invalid message: description: may not hold control characters other than line breaks"},
        {"set_room_description", room, "description", std::string(501, 'd'),
         "invalid message: description: must be at most 500 characters"},
        {"rename_room", member_only, "name", "Mine", rename_rights},
        {"set_room_description", member_only, "description", "Mine", describe_rights},
        {"rename_room", chat, "name", "Ours", rename_rights},
        {"set_room_description", chat, "description", "Ours", describe_rights},
        {"set_room_description", unnamed, "description", "Something",
         "this room has no name yet, so its description cannot be set; try again in a moment"},
    };
    // Read after the rooms are made, since making them sends records of its own.
    const auto sends = count("send");
    w->count_changed();
    for (const auto &c : cases)
        EXPECT_EQ(refused(c.command, {{"room", c.room}, {c.key, c.value}}), c.text)
            << c.command << " " << c.value.substr(0, 20);
    EXPECT_EQ(count("send"), sends);
    EXPECT_EQ(w->changed(), 0);
    // An unchanged send count would not reveal a record waiting in A's outbox for the next sync,
    // so the queue is checked as well.
    EXPECT_EQ(w->count("SELECT count(*) FROM outbox WHERE room = '" + room + "'"), 0);

    // 500 characters and a name of 100 pass.
    EXPECT_TRUE(
        w->call("set_room_description", {{"room", room}, {"description", std::string(500, 'd')}})
            .ok);
    // A rename keeps the old description, which is 500 characters by now, so the room ends with
    // both fields at their limits.
    EXPECT_TRUE(w->call("rename_room", {{"room", room}, {"name", std::string(100, 'n')}}).ok);
}

TEST_F(RoomSettings, DeletingMarksTheRoomOnEveryMembersDevice) {
    const std::string room = w->room_with("Doomed", {"b.db", "c.db"});
    // B and C catch up first, so that the deletion is what their next sync has to bring them.
    for (auto f : {"b.db", "c.db"})
        ASSERT_TRUE(w->dev(f).sync_all());

    w->count_changed();
    auto deleted = w->call("delete_room", {{"room", "  " + room + " "}});
    ASSERT_TRUE(deleted.ok) << deleted.value;
    EXPECT_EQ(deleted.value, nullptr);
    EXPECT_EQ(w->changed(), 1);
    EXPECT_TRUE(deleted_on_a(room));
    for (auto f : {"b.db", "c.db"}) {
        auto &other = w->dev(f);
        ASSERT_TRUE(other.sync_all());
        EXPECT_TRUE(*other.store().room_deleted(room)) << f;
    }
    // The room list shows it deleted; every later request to it is refused.
    auto listed = w->call("rooms", json::object());
    ASSERT_TRUE(listed.ok);
    for (const auto &r : listed.value) {
        if (r["id"] == room) {
            EXPECT_EQ(r["deleted"], true) << r;
        }
    }
    w->count_changed();
    EXPECT_EQ(refused("delete_room", {{"room", room}}),
              "the room could not be deleted: the server refused: this room was deleted by its "
              "owner");
    // The room was already marked deleted, so the second request changes nothing and the page
    // hears of no change.
    EXPECT_EQ(w->changed(), 0);
}

TEST_F(RoomSettings, WhatTheRelayOrTheDeviceRefusesLeavesTheRoomUnmarked) {
    const std::string room = w->room_with("Kept", {"b.db", "d.db"});
    const std::string chat = w->room_with("Pair", {"b.db"});
    set_roles(chat, "", {kAPerson, kBPerson});
    w->count_changed();

    // A private chat: nothing goes to the relay.
    const auto deletes = count("deleteRoom");
    // The text says that the server refused, yet the device produces it itself: the deleteRoom
    // count stays the same.
    EXPECT_EQ(refused("delete_room", {{"room", chat}}),
              "the room could not be deleted: the server refused: a private chat has no owner or "
              "admins");
    EXPECT_EQ(count("deleteRoom"), deletes);
    EXPECT_FALSE(deleted_on_a(chat));

    // The relay's refusal reaches the user as it came.
    w->test_op("testNext", {{"op", "deleteRoom"}, {"reply", {{"refused", "not today"}}}});
    EXPECT_EQ(refused("delete_room", {{"room", room}}),
              "the room could not be deleted: the server refused: not today");
    EXPECT_FALSE(deleted_on_a(room));
    EXPECT_EQ(refused("delete_room", {{"room", " \t"}}), "the room is empty");
    // One zero covers the three refusals since the reset: the chat, the relay's reply and the
    // blank room.
    EXPECT_EQ(w->changed(), 0);

    // The relay itself lets only the owner of its role head delete: B's own request is refused.
    auto &b = w->dev("b.db");
    ASSERT_TRUE(b.sync_all());
    auto asked = b.request("deleteRoom", ::json::Sorted{{"room", room}});
    ASSERT_TRUE(asked);
    // A refusal may arrive as err or as refused. err is taken first, and with neither set the
    // empty string fails the comparison.
    EXPECT_EQ(asked->err.value_or(asked->refused.value_or("")),
              "only the room's owner may delete it");
    auto &d = w->dev("d.db");
    // D holds an agent key and is refused for that, with another text than B, who is refused for
    // not being the owner.
    auto by_agent = d.request("deleteRoom", ::json::Sorted{{"room", room}});
    ASSERT_TRUE(by_agent);
    EXPECT_EQ(by_agent->err.value_or(""), "an agent key cannot delete a room");
    ASSERT_TRUE(b.sync_all());
    // The refused requests must leave no mark that a sync would carry to a member.
    EXPECT_FALSE(*b.store().room_deleted(room));
    auto listed = w->call("rooms", json::object());
    ASSERT_TRUE(listed.ok);
    for (const auto &r : listed.value) {
        if (r["id"] == room) {
            EXPECT_EQ(r["deleted"], false) << r;
        }
    }
}

TEST_F(RoomSettings, LeavingARoomSomeoneElseOwns) {
    // B makes this room so that A is a member without owning it; the rooms of room_with are made
    // by A.
    const std::string room = room_of_b("Bob's");
    auto rights = w->call("room_rights", {{"room", room}});
    ASSERT_TRUE(rights.ok);
    ASSERT_EQ(rights.value["canLeave"], true) << rights.value;

    w->count_changed();
    auto left = w->call("leave_room", {{"room", "  " + room + "\t"}});
    ASSERT_TRUE(left.ok) << left.value;
    EXPECT_EQ(left.value, nullptr);
    EXPECT_EQ(w->changed(), 1);
    EXPECT_TRUE(left_on_a(room));
    // Left and deleted are separate marks: leaving sets the first and must not set the second.
    EXPECT_FALSE(deleted_on_a(room));
    auto &b = w->dev("b.db");
    ASSERT_TRUE(b.sync_all());
    EXPECT_EQ(w->test_op("testRoom", {{"room", room}})["members"], ::json::Sorted::array({kB}))
        << "the relay's group lost A";
    // test_op closed and reopened B, so the client is fetched again and the earlier reference b is
    // no longer used.
    auto &b2 = w->dev("b.db");
    ASSERT_TRUE(b2.sync_all());
    auto members = b2.store().members(room);
    ASSERT_TRUE(members);
    EXPECT_EQ(std::ranges::count(*members, kA), 0) << "B's members lose A";
    EXPECT_EQ(std::ranges::count(*members, kB), 1);

    // A room its owner already deleted: the refusal marks it deleted.
    const std::string gone = room_of_b("Soon gone");
    // B deletes the room directly at the relay and A does not sync, so A's store learns of it
    // through the refused leave below.
    auto asked = w->dev("b.db").request("deleteRoom", ::json::Sorted{{"room", gone}});
    ASSERT_TRUE(asked && !asked->err) << (asked ? *asked->err : asked.error().message());
    w->count_changed();
    EXPECT_EQ(refused("leave_room", {{"room", gone}}),
              "you could not leave the room: the server refused: this room was deleted by its "
              "owner");
    EXPECT_TRUE(deleted_on_a(gone));
    EXPECT_FALSE(left_on_a(gone));
    const auto leaves = count("leave");
    EXPECT_EQ(refused("leave_room", {{"room", "   "}}), "the room is empty");
    EXPECT_EQ(count("leave"), leaves);
    // The refused leave marked the room deleted in A's store, but a refused command still raises
    // no 'changed' event.
    EXPECT_EQ(w->changed(), 0);
}

TEST_F(RoomSettings, BlankArgumentsAreRefusedWithoutWaitingForTheAccount) {
    // Made before the lock is taken, because room_with enters with_a itself.
    const std::string room = w->room_with("Busy", {});
    struct Case {
        std::string command;
        json args;
        std::string text;
    };
    // The second row uses a real room id, so that the name is its only blank argument.
    const std::vector<Case> cases{
        {"rename_room", {{"room", " "}, {"name", "x"}}, "the room is empty"},
        {"rename_room", {{"room", room}, {"name", "\t"}}, "the room's name is empty"},
        {"set_room_description", {{"room", ""}, {"description", "x"}}, "the room is empty"},
        {"leave_room", {{"room", "  "}}, "the room is empty"},
        {"delete_room", {{"room", "\n"}}, "the room is empty"},
    };
    // The account stays locked meanwhile: a command that took the lock would not answer.
    w->with_a([&](net::Client &) {
        for (const auto &c : cases) {
            // The limit of five seconds turns a command that waits for the mutex into a failed
            // assertion instead of a hang.
            auto answer = w->app().call(c.command, c.args.dump(), std::chrono::seconds(5));
            ASSERT_TRUE(answer) << c.command << ": " << answer.error();
            EXPECT_FALSE(answer->ok) << c.command;
            EXPECT_EQ(answer->value, c.text) << c.command;
        }
    });
}

} // namespace
