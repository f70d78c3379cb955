// This person's names from the page: the display name and the own names in rooms as synced
// settings in the account's real store, put through the stand-in relay, and the profile that B,
// a core client in A's rooms, sees after it syncs.
#include "app/commands/account/own_names.h"
#include "app/commands/rooms/tests/window/room_world.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace room_world;
using nlohmann::json;

const std::string not_saved = "error: your name could not be saved: ";
const std::string room_not_saved = "error: your name in this room could not be saved: ";
const std::string control = "refused: a display name must not hold control characters";
const std::string too_long = "refused: a display name must be at most 64 characters";

class OwnNames : public ::testing::Test {
protected:
    void SetUp() override {
        w = &World::get();
        ASSERT_TRUE(w->failure().empty()) << w->failure();
        // Every case starts with the name Alice, no own names in rooms and the nickname alice.
        w->with_a([](net::Client &a) {
            ASSERT_TRUE(a.store().conn().run("DELETE FROM settings WHERE name = 'profile.rooms'"));
            ASSERT_TRUE(a.put_setting("profile.name", ::json::Sorted("Alice")));
            auto pinned = a.store().set_own_nickname("alice");
            ASSERT_TRUE(pinned) << pinned.error().message();
        });
        w->count_changed();
    }
    // The world's later suites read A as Alice with no own names in rooms.
    static void TearDownTestSuite() {
        World &world = World::get();
        if (!world.failure().empty())
            return;
        world.with_a([](net::Client &a) {
            EXPECT_TRUE(a.store().conn().run("DELETE FROM settings WHERE name = 'profile.rooms'"));
            EXPECT_TRUE(a.put_setting("profile.name", ::json::Sorted("Alice")));
        });
    }
    World *w = nullptr;

    // The answer, or "error: " and the rejection's text.
    json call(std::string_view command, const json &args) {
        auto a = w->call(command, args);
        return a.ok ? a.value : json("error: " + a.value.get<std::string>());
    }
    json names(const json &args) { return call("own_names", args); }
    json set_name(const std::string &name) { return call("set_display_name", {{"name", name}}); }
    json set_room(const std::string &room, const json &name) {
        return call("set_room_display_name", {{"room", room}, {"name", name}});
    }
    // The stored value of a setting, "absent" without one.
    std::string stored(const std::string &setting) {
        std::string out;
        w->with_a([&](net::Client &a) {
            auto v = a.store().setting(setting);
            out = !v ? "error: " + v.error().message() : *v ? (*v)->dump() : "absent";
        });
        return out;
    }
    std::uint64_t version() {
        std::uint64_t v = 0;
        w->with_a([&](net::Client &a) { v = a.store().settings_after().value_or(0); });
        return v;
    }
    // A's profile record in the room as B holds it after syncing: its name and time.
    std::pair<std::string, std::int64_t> seen_by_b(const std::string &room) {
        auto &b = w->dev("b.db");
        EXPECT_TRUE(b.sync_room(room));
        auto rows = b.store().profile_records(room);
        EXPECT_TRUE(rows) << rows.error().message();
        if (rows)
            for (const auto &row : *rows)
                if (row.person == kAPerson)
                    return {row.name, row.at};
        return {"none", 0};
    }
};

TEST_F(OwnNames, NamesAreRead) {
    w->with_a([](net::Client &a) {
        ASSERT_TRUE(a.put_setting("profile.rooms", ::json::Sorted{{"r1", "Al"}}));
    });
    struct Case {
        json args, answer;
    } cases[] = {
        {json::object(), {{"displayName", "Alice"}, {"nickname", "alice"}}},
        {{{"room", nullptr}}, {{"displayName", "Alice"}, {"nickname", "alice"}}},
        {{{"room", " \t "}}, {{"displayName", "Alice"}, {"nickname", "alice"}}},
        {{{"room", "r2"}}, {{"displayName", "Alice"}, {"nickname", "alice"}}},
        {{{"room", "r1"}}, {{"displayName", "Alice"}, {"roomName", "Al"}, {"nickname", "alice"}}},
        {{{"room", "  r1\n"}},
         {{"displayName", "Alice"}, {"roomName", "Al"}, {"nickname", "alice"}}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(names(c.args), c.answer) << c.args;
    // The keys in their order, absent ones left out.
    EXPECT_EQ(commands::to_json(commands::OwnNames{"Alice", "Al", "alice"}).dump(),
              R"({"displayName":"Alice","roomName":"Al","nickname":"alice"})");
    EXPECT_EQ(commands::to_json(commands::OwnNames{std::nullopt, "Al", "alice"}).dump(),
              R"({"roomName":"Al","nickname":"alice"})");

    // Without an identity there is no nickname; with nothing set the answer is empty.
    auto run = [this](const std::vector<std::string> &statements) {
        w->with_a([&](net::Client &a) {
            for (const auto &sql : statements)
                ASSERT_TRUE(a.store().conn().run(sql)) << sql;
        });
    };
    run({"CREATE TABLE kept_identity AS SELECT * FROM own_identity", "DELETE FROM own_identity",
         "DELETE FROM settings WHERE name IN ('profile.name', 'profile.rooms')"});
    EXPECT_EQ(names({{"room", "r1"}}), json::object());
    run({"INSERT INTO own_identity SELECT * FROM kept_identity", "DROP TABLE kept_identity"});
    w->with_a([](net::Client &a) {
        ASSERT_TRUE(a.put_setting("profile.name", ::json::Sorted("Alice")));
    });
    EXPECT_EQ(names(json::object()), json({{"displayName", "Alice"}, {"nickname", "alice"}}));
    EXPECT_EQ(w->changed(), 0);
}

TEST_F(OwnNames, TheDisplayNameGoesToRoomsWithoutOwnNames) {
    const auto plain = w->room_with("plain", {"b.db"});
    const auto own = w->room_with("own", {"b.db"});
    EXPECT_EQ(set_room(" " + own + " ", "  Al here "), nullptr);
    EXPECT_EQ(stored("profile.rooms"), json({{own, "Al here"}}).dump());
    const auto before = seen_by_b(own);
    EXPECT_EQ(before.first, "Al here");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

    EXPECT_EQ(set_name("  Alicia  "), nullptr);
    EXPECT_EQ(stored("profile.name"), R"("Alicia")");
    EXPECT_EQ(seen_by_b(plain).first, "Alicia");
    EXPECT_EQ(seen_by_b(own), before); // no new profile there
    EXPECT_EQ(names({{"room", own}}),
              json({{"displayName", "Alicia"}, {"roomName", "Al here"}, {"nickname", "alice"}}));
    EXPECT_EQ(w->changed(), 2);

    // Clearing the own name sends the account-wide name into the room.
    EXPECT_EQ(set_room(own, "   "), nullptr);
    EXPECT_EQ(stored("profile.rooms"), "{}");
    EXPECT_EQ(seen_by_b(own).first, "Alicia");
    EXPECT_EQ(w->changed(), 3);
}

TEST_F(OwnNames, TheNameRule) {
    std::string chars64;
    for (int i = 0; i < 64; ++i)
        chars64 += "\xc3\xa9"; // é: 64 characters, 128 bytes
    const std::string chars65 = chars64 + "x";
    struct Case {
        std::string name;
        json display, in_room; // the answers; null means stored
        std::string kept;      // what is stored after a success
    } cases[] = {
        {chars64, nullptr, nullptr, chars64},
        {chars65, not_saved + too_long, room_not_saved + too_long, ""},
        {"Ann\t", not_saved + control, nullptr, "Ann"},
        {"An\tn", not_saved + control, room_not_saved + control, ""},
        {"Ann\x7f", not_saved + control, room_not_saved + control, ""},
        {" ", not_saved + "refused: a display name must not be empty", nullptr, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(json(c.name).dump());
        const auto before = version();
        const auto name_before = stored("profile.name");
        EXPECT_EQ(set_name(c.name), c.display);
        if (c.display.is_null()) {
            EXPECT_EQ(stored("profile.name"), json(c.kept).dump());
        } else {
            EXPECT_EQ(stored("profile.name"), name_before);
            EXPECT_EQ(version(), before);
        }
        const auto rooms_before = stored("profile.rooms");
        EXPECT_EQ(set_room("r1", c.name), c.in_room);
        if (!c.in_room.is_null())
            EXPECT_EQ(stored("profile.rooms"), rooms_before);
        else if (c.kept.empty()) // a blank name clears
            EXPECT_EQ(names({{"room", "r1"}}).count("roomName"), 0u);
        else
            EXPECT_EQ(stored("profile.rooms"), json({{"r1", c.kept}}).dump());
    }
}

TEST_F(OwnNames, ClearingNeedsADisplayName) {
    EXPECT_EQ(set_room("r1", "One"), nullptr);
    w->with_a([](net::Client &a) {
        ASSERT_TRUE(a.store().conn().run("DELETE FROM settings WHERE name = 'profile.name'"));
    });
    const std::string first =
        room_not_saved +
        "refused: set your name first; a room cannot go without a name once it had one";
    EXPECT_EQ(set_room("r1", nullptr), first);
    EXPECT_EQ(set_room("r1", " "), first);
    EXPECT_EQ(call("set_room_display_name", {{"room", "r2"}}), first); // never had one
    EXPECT_EQ(stored("profile.rooms"), R"({"r1":"One"})");
    // Setting a name needs none; a room the store does not know only gets the entry.
    const auto sends = w->test_op("testCount", {{"op", "send"}});
    const auto queued = w->count("SELECT COUNT(*) FROM outbox");
    EXPECT_EQ(set_room("room-nobody-knows", "Two"), nullptr);
    EXPECT_EQ(stored("profile.rooms"), R"({"r1":"One","room-nobody-knows":"Two"})");
    EXPECT_EQ(w->test_op("testCount", {{"op", "send"}}), sends);
    EXPECT_EQ(w->count("SELECT COUNT(*) FROM outbox"), queued);
    EXPECT_EQ(w->changed(), 2);

    // A blank room is refused without the account lock.
    auto &account = *w->app().shell().state->account;
    std::lock_guard held(account.mutex);
    EXPECT_EQ(set_room("   ", "Three"), "error: the room is empty");
}

TEST_F(OwnNames, DamagedRoomNamesStayAsTheyWere) {
    w->with_a([](net::Client &a) {
        ASSERT_TRUE(a.put_setting("profile.rooms", ::json::Sorted::array({"r1", "One"})));
    });
    const auto before = version();
    const std::string damaged = "store: the stored setting profile.rooms is not an object";
    EXPECT_EQ(set_room("r1", "Uno"), room_not_saved + damaged);
    EXPECT_EQ(stored("profile.rooms"), R"(["r1","One"])");
    EXPECT_EQ(version(), before);
    EXPECT_EQ(names({{"room", "r1"}}),
              "error: your name in this room could not be read: " + damaged);
    EXPECT_EQ(names(json::object()), json({{"displayName", "Alice"}, {"nickname", "alice"}}));

    // An entry that is not a name fails that room only and stays when another is set.
    w->with_a([](net::Client &a) {
        ASSERT_TRUE(a.put_setting("profile.rooms", ::json::Sorted{{"r1", 3}}));
    });
    EXPECT_EQ(names({{"room", "r1"}}), "error: your name in this room could not be read: store: "
                                       "the stored setting profile.rooms names r1 with something "
                                       "that is not a name");
    EXPECT_EQ(set_room("r2", "Dos"), nullptr);
    EXPECT_EQ(stored("profile.rooms"), R"({"r1":3,"r2":"Dos"})");
    EXPECT_EQ(w->changed(), 1);
}

TEST_F(OwnNames, AFailedPutKeepsTheNameHere) {
    const json refuse_next = {{"op", "putSetting"}, {"reply", {{"err", "not now"}}}};
    w->with_a([&](net::Client &a) { ASSERT_TRUE(a.request("testNext", refuse_next)); });
    EXPECT_EQ(set_room("r1", "Later"), room_not_saved + "the server refused: not now");
    EXPECT_EQ(names({{"room", "r1"}})["roomName"], "Later");
    w->with_a([&](net::Client &a) { ASSERT_TRUE(a.request("testNext", refuse_next)); });
    EXPECT_EQ(set_name("Alix"), not_saved + "the server refused: not now");
    EXPECT_EQ(names(json::object())["displayName"], "Alix");
    EXPECT_EQ(w->changed(), 0);
}

} // namespace
