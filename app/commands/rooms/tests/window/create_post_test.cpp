// Creating rooms and posting from the page of the app's window (device A) through the stand-in
// relay, with device B a core client on its own store that the test adds to the room.
#include "app/commands/rooms/create_post.h"
#include "app/commands/rooms/messages.h"
#include "app/commands/rooms/tests/window/room_world.h"
#include "core/net/fields.h"
#include "core/records/role_record.h"

#include <gtest/gtest.h>

namespace {

using namespace room_world;
using nlohmann::json;

// The tests share the world that World::get() returns, so they compare with a count or a set of
// rooms taken beforehand instead of expecting fixed totals. A world that failed to start ends each
// test in SetUp, before its body uses the devices.
class CreatePost : public ::testing::Test {
protected:
    void SetUp() override {
        w = &World::get();
        ASSERT_TRUE(w->failure().empty()) << w->failure();
    }
    World *w = nullptr;

    // The assertion returns only from the lambda: a failed read marks the test as failed, and the
    // caller still gets a set, which is then empty.
    std::set<std::string> rooms_of_a() {
        std::set<std::string> out;
        w->with_a([&](net::Client &a) {
            auto r = a.store().rooms();
            ASSERT_TRUE(r);
            out.insert(r->begin(), r->end());
        });
        return out;
    }
    // Rows waiting to be sent. An equal number before and after a command shows that the command
    // queued nothing.
    std::int64_t outbox() { return w->count("SELECT count(*) FROM outbox"); }
};

TEST_F(CreatePost, ARoomMadeOnThePageReachesAnotherDeviceWithItsNameAndPosts) {
    // Starts the count again, so that the 1 read below belongs to create_room alone.
    w->count_changed();
    auto made = w->call("create_room", {{"name", "  Garden \t"}});
    ASSERT_TRUE(made.ok) << made.value;
    const std::string room = made.value.get<std::string>();
    EXPECT_TRUE(message::check_account_id("room", room));
    EXPECT_EQ(w->changed(), 1);

    // What the relay got: the room, its GroupInfo and a role record A's account key signed.
    json open = w->test_op("testLast", {{"op", "open"}});
    EXPECT_EQ(open["room"], room);
    EXPECT_TRUE(net::b64_decode(open["groupInfo"].get<std::string>()));
    role_record::SignedRecord first{open["record"]["record"], open["record"]["sig"]};
    auto checked = role_record::check_step_inner(nullptr, first, w->account_key(kAPerson),
                                                 std::numeric_limits<std::int64_t>::max() / 2);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->record.n(), 0u);
    EXPECT_FALSE(role_record::check_step_inner(nullptr, first, w->account_key(kBPerson), 0))
        << "only A's key signed it";
    w->with_a([&](net::Client &a) { EXPECT_EQ(*a.store().room_name(room), "Garden"); });

    // B has to be a member and has to have synced before its own store can give the room's name
    // and Alice's display name.
    w->add(room, {"b.db"});
    auto &b = w->dev("b.db");
    ASSERT_TRUE(b.sync_room(room));
    EXPECT_EQ(*b.store().room_name(room), "Garden");
    EXPECT_EQ(*b.store().display_name(room, kAPerson), "Alice");

    w->count_changed();
    // The blanks around the handle are dropped before it is matched, while those at the start of
    // the text are kept, as B's copy shows below.
    auto posted =
        w->call("post", {{"room", room}, {"text", "   hello bob"}, {"mentions", {" bob "}}});
    ASSERT_TRUE(posted.ok) << posted.value;
    EXPECT_EQ(posted.value, nullptr);
    EXPECT_EQ(w->changed(), 1);

    // B's own message list: A's post, untrimmed, with B's mention marked as B.
    auto &b2 = w->dev("b.db");
    ASSERT_TRUE(b2.sync_room(room));
    state::Inner inner;
    // messages() reads through a state::Inner that holds its client, so B's client is moved into
    // one. b2 is left moved-from and must not be used after this line.
    inner.client.emplace(std::move(b2));
    auto list = commands::messages(inner, room);
    ASSERT_TRUE(list) << list.error();
    const commands::ChatMessage *seen = nullptr;
    // There is no break, so the last entry of kind message is taken and entries of other kinds are
    // passed over. The pointer leads into list, which has to stay alive and unchanged while seen
    // is used.
    for (const auto &m : *list)
        if (m.kind == commands::EntryKind::message)
            seen = &m;
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->text, "   hello bob");
    EXPECT_EQ(seen->author, "Alice");
    ASSERT_EQ(seen->mentions.size(), 1u);
    // The mark depends on who reads: the client inside inner is B's, so a mention of bob counts as
    // the reader's own.
    EXPECT_TRUE(seen->mentions[0].me);
}

TEST_F(CreatePost, ARoomTheRelayDidNotTakeIsForgotten) {
    // Taken once for both failures below; each must leave A's store with exactly these rooms.
    const auto before = rooms_of_a();
    w->count_changed();
    // Refused.
    ASSERT_TRUE(w->test_op("testNext", {{"op", "open"}, {"reply", {{"err", "no rooms today"}}}})
                    .is_boolean());
    // The reply prepared above answers this request, and the relay's own err text ends the message
    // the page gets.
    auto refused = w->call("create_room", {{"name", "Refused"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "the room could not be created: the server refused: no rooms today");
    EXPECT_EQ(rooms_of_a(), before);
    // Unanswered: the relay stands still until the request gives up.
    w->with_a([](net::Client &a) {
        net::Timing t;
        // A short limit keeps the wait for the paused relay to about two seconds. It is set to ten
        // seconds again once the relay runs.
        t.request = std::chrono::seconds(2);
        a.set_timing(t);
    });
    w->relay().pause();
    auto silent = w->call("create_room", {{"name", "Silent"}});
    // Resumed before the answer is checked, so that the later requests find a relay that replies.
    w->relay().resume();
    w->with_a([](net::Client &a) {
        net::Timing t;
        t.request = std::chrono::seconds(10);
        a.set_timing(t);
    });
    EXPECT_FALSE(silent.ok);
    // rfind with position 0 matches only at the start, so this fixes the opening words and leaves
    // the reason after them open.
    EXPECT_EQ(silent.value.get<std::string>().rfind("the room could not be created: ", 0), 0u)
        << silent.value;
    EXPECT_EQ(rooms_of_a(), before);
    // The count began before the first attempt, so this covers the refused room and the unanswered
    // one together.
    EXPECT_EQ(w->changed(), 0);
    auto listed = w->call("rooms", json::object());
    if (listed.ok) {
        for (const auto &r : listed.value)
            EXPECT_TRUE(before.contains(r["id"].get<std::string>())) << r;
    }
}

TEST_F(CreatePost, RefusalsQueueNothing) {
    const std::string room = w->room_with("Refusals", {"b.db", "c.db", "d.db"});
    const std::string name_error =
        "the room could not be created: refused: invalid message: name: ";
    const std::string post_error = "the message could not be posted: refused: invalid message: ";
    // This list breaks two rules, too many handles and the same one repeated. The case below
    // expects the text about the limit of 32, so the number is checked before the duplicates.
    std::vector<json> thirty_three(33, "bob");
    struct Case {
        const char *what;
        std::string command;
        json args;
        std::string text;
    };
    // Each case pairs a command with the exact text the page gets. U+0085 shows that control
    // characters beyond ASCII are refused too, and U+3000 that wide blanks count as white space.
    // The agent cases differ by letter case: a capital in the id makes the handle invalid, while a
    // capital in the prefix turns the whole handle into a nickname.
    const std::vector<Case> cases{
        {"101 characters",
         "create_room",
         {{"name", std::string(101, 'x')}},
         name_error + "must be at most 100 characters"},
        {"a line feed",
         "create_room",
         {{"name", "two\nlines"}},
         name_error + "may not hold control characters"},
        {"U+0085",
         "create_room",
         {{"name", "next\u0085line"}},
         name_error + "may not hold control characters"},
        {"only white space",
         "post",
         {{"room", room}, {"text", " \t\u3000"}, {"mentions", json::array()}},
         "the message is empty"},
        {"one handle twice",
         "post",
         {{"room", room}, {"text", "hi"}, {"mentions", {"bob", "bob"}}},
         post_error + "mentions[1]: the same person or agent is mentioned twice"},
        {"33 handles",
         "post",
         {{"room", room}, {"text", "hi"}, {"mentions", thirty_three}},
         post_error + "mentions: at most 32 people may be mentioned"},
        {"upper-case agent id",
         "post",
         {{"room", room}, {"text", "hi"}, {"mentions", {"agent:0123456789AB"}}},
         "that agent's handle is not valid"},
        {"an agent of this account not in the room",
         "post",
         {{"room", room}, {"text", "hi"}, {"mentions", {"agent:0123456789ab"}}},
         "that agent is not in this room"},
        {"an agent no one has here",
         "post",
         {{"room", room}, {"text", "hi"}, {"mentions", {"agent:eeeeeeeeeeee"}}},
         "that agent is not in this room"},
        {"Agent: is a nickname",
         "post",
         {{"room", room}, {"text", "hi"}, {"mentions", {"Agent:0123456789ab"}}},
         "no member is named Agent:0123456789ab"},
    };
    // Both are read after the room is made, so that making it does not count against the cases.
    const auto queued = outbox();
    const auto rooms = rooms_of_a();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto answer = w->call(c.command, c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.text);
        EXPECT_EQ(outbox(), queued);
        EXPECT_EQ(rooms_of_a(), rooms);
    }

    // Two people with the handle's nickname.
    w->with_a([&](net::Client &a) {
        ASSERT_TRUE(a.store().conn().run(
            "UPDATE person_keys SET nickname = 'bob' WHERE person = ?1", kCPerson));
    });
    auto twice = w->call("post", {{"room", room}, {"text", "hi"}, {"mentions", {"bob"}}});
    w->with_a([&](net::Client &a) {
        ASSERT_TRUE(a.store().conn().run(
            "UPDATE person_keys SET nickname = 'carol' WHERE person = ?1", kCPerson));
    });
    EXPECT_EQ(twice.value, "more than one member is named bob");
    EXPECT_EQ(outbox(), queued);

    // A blank name is refused before the account is locked: the answer comes while it is held.
    {
        auto &account = *w->app().shell().state->account;
        std::lock_guard lock(account.mutex);
        // Called with its own limit of five seconds: if the command waited for the mutex held
        // here, the call would end in an error instead of blocking the test. The lock goes at the
        // end of the block, before the next room is made.
        auto blank =
            w->app().call("create_room", json({{"name", " \t "}}).dump(), std::chrono::seconds(5));
        ASSERT_TRUE(blank) << blank.error();
        EXPECT_EQ(blank->value, "the room name is empty");
    }

    // A name of exactly 100 characters is taken.
    auto hundred = w->call("create_room", {{"name", std::string(100, 'y')}});
    EXPECT_TRUE(hundred.ok) << hundred.value;
}

TEST_F(CreatePost, AnotherPersonsAgentIsMentionedAsThatPersonsAgent) {
    // D's device is in the room, so its agent can be mentioned from A, unlike the agents refused
    // in the test before.
    const std::string room = w->room_with("Their agent", {"b.db", "d.db"});
    auto posted = w->call(
        "post",
        {{"room", room}, {"text", "[@D](mention:0) hello"}, {"mentions", {"agent:dddddddddddd"}}});
    ASSERT_TRUE(posted.ok) << posted.value;
    // The post gave only the agent's id. The person in the row therefore had to be found from the
    // room's members, and it must be D, not the poster A.
    EXPECT_EQ(w->count("SELECT count(*) FROM mentions WHERE agent_id = 'dddddddddddd' AND "
                       "person = '" +
                       kDPerson + "'"),
              1)
        << "the mention names the agent's own person";
}

} // namespace
