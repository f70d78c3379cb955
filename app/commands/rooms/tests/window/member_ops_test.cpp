// The member commands from the page against rooms made through the core: removing a person
// takes every identity of theirs, agents too, out of the group and the relay's membership; a
// connection that dies before an operation clears the connected mark, and the next command
// signs in again.
#include "app/commands/rooms/tests/window/room_world.h"
#include "app/state/state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

using namespace room_world;
using nlohmann::json;

// The fixture borrows the world by pointer and never deletes it.
class MemberOps : public ::testing::Test {
protected:
    void SetUp() override {
        w = &World::get();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no command runs on a
        // world that did not come up.
        ASSERT_TRUE(w->failure().empty()) << w->failure();
    }
    World *w = nullptr;

    std::vector<std::string> group(const std::string &room) {
        std::vector<std::string> out;
        // The ASSERT leaves only the lambda: after a failed read this returns an empty list with
        // the test already marked failed.
        w->with_a([&](net::Client &a) {
            auto members = a.store().members(room);
            ASSERT_TRUE(members) << members.error().message();
            out = *members;
        });
        return out;
    }
    static bool has(const std::vector<std::string> &list, const std::string &identity) {
        return std::find(list.begin(), list.end(), identity) != list.end();
    }
};

TEST_F(MemberOps, RemovingAPersonTakesTheirAgentsOutOfTheGroupAndTheRelay) {
    const std::string room = w->room_with("Agents too", {"b.db", "d.db"});
    // Checked before the removal, since the agent's absence afterwards would prove nothing if it
    // had never been in the group.
    ASSERT_TRUE(has(group(room), kDAgent));
    w->count_changed();
    // The blanks around the nickname are deliberate: the command has to trim them before it looks
    // for the member.
    auto removed = w->call("remove_member", {{"room", room}, {"member", " dave "}});
    ASSERT_TRUE(removed.ok) << removed.value;
    EXPECT_EQ(removed.value, nullptr);
    EXPECT_EQ(w->changed(), 1);
    const auto members = group(room);
    EXPECT_FALSE(has(members, kDAgent));
    EXPECT_TRUE(has(members, kB));
    ::json::Sorted body = ::json::Sorted::object();
    body["room"] = room;
    // The relay is asked for its own list, because the group read from A's store does not show
    // what the relay holds.
    const auto relay_room = w->test_op("testRoom", body);
    ASSERT_TRUE(relay_room.contains("members")) << relay_room.dump();
    for (const auto &m : relay_room["members"])
        EXPECT_NE(m.get<std::string>(), kDAgent);

    // Nobody of that nickname is left to remove.
    auto again = w->call("remove_member", {{"room", room}, {"member", "dave"}});
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.value, "no member is named dave");
}

TEST_F(MemberOps, ADeadConnectionClearsTheConnectedMarkAndTheNextCommandSignsInAgain) {
    const std::string room = w->room_with("Dead line", {"b.db", "c.db"});
    auto &account = *w->app().shell().state->account;
    w->with_a([&](net::Client &a) {
        ::json::Sorted body = ::json::Sorted::object();
        body["code"] = 1011;
        body["reason"] = "gone for a test";
        (void)a.request("testClose", std::move(body));
        // The close is noticed while draining, so this polls up to 100 times with 20 ms between,
        // about 2 seconds, and stops as soon as the client is dead.
        for (int i = 0; i < 100 && !a.is_dead(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            a.drain_incoming();
        }
        ASSERT_TRUE(a.is_dead());
    });
    {
        // The mark still says connected although the client is dead; it changes when an operation
        // fails. The lock ends with this block, before the next command needs the account.
        std::lock_guard lock(account.mutex);
        ASSERT_TRUE(account.inner.connected);
    }
    auto failed = w->call("remove_member", {{"room", room}, {"member", "carol"}});
    EXPECT_FALSE(failed.ok);
    // Only the start is compared, as the rest is the connection's own error text.
    EXPECT_TRUE(failed.value.get<std::string>().starts_with("carol could not be removed: "))
        << failed.value;
    {
        std::lock_guard lock(account.mutex);
        EXPECT_FALSE(account.inner.connected);
    }
    // The same arguments work now, which also shows that the failed try left carol in the room.
    auto removed = w->call("remove_member", {{"room", room}, {"member", "carol"}});
    ASSERT_TRUE(removed.ok) << removed.value;
    {
        std::lock_guard lock(account.mutex);
        EXPECT_TRUE(account.inner.connected);
    }
    EXPECT_FALSE(has(group(room), kC));
}

} // namespace
