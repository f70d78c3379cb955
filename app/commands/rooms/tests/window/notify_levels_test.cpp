// Notification levels from the page: the synced setting "notify.rooms" put through the stand-in
// relay into the account's real store, its damaged forms, and the room in view.
#include "app/commands/rooms/notify_levels.h"
#include "app/commands/rooms/tests/window/room_world.h"

#include <gtest/gtest.h>

namespace {

using namespace room_world;
using nlohmann::json;

const std::string bad_level = "a notification level must be all, mentions or none";

class NotifyLevels : public ::testing::Test {
protected:
    void SetUp() override {
        w = &World::get();
        ASSERT_TRUE(w->failure().empty()) << w->failure();
        // Every case starts from an account without the setting.
        w->with_a([](net::Client &a) {
            ASSERT_TRUE(a.store().conn().run("DELETE FROM settings WHERE name = 'notify.rooms'"));
        });
        auto r = w->app().script(R"(
            if (!window.__errorsStop) {
              window.__errorsStop = await window.__QUENDAL__.listen('error',
                  (e) => { window.__errors.push(e.payload); });
            }
            window.__errors = [];
            return true;)");
        ASSERT_TRUE(r) << r.error();
        w->count_changed();
    }
    World *w = nullptr;

    // The page's answer: the level word, or "error: " and the rejection's text.
    std::string level(const std::string &room) {
        auto a = w->call("notify_level", {{"room", room}});
        return a.ok ? a.value.get<std::string>() : "error: " + a.value.get<std::string>();
    }
    // null on success, else the rejection's text.
    json set(const std::string &room, const std::string &word) {
        auto a = w->call("set_notify_level", {{"room", room}, {"level", word}});
        return a.ok ? a.value : json("error: " + a.value.get<std::string>());
    }
    // The stored value as the store reads it, "absent" without one.
    std::string stored() {
        std::string out;
        w->with_a([&](net::Client &a) {
            auto v = a.store().setting("notify.rooms");
            out = !v ? "error: " + v.error().message() : *v ? (*v)->dump() : "absent";
        });
        return out;
    }
    // The setting put through A's relay client, as another of this person's devices would.
    void put(const json &value) {
        w->with_a([&](net::Client &a) {
            auto r = a.put_setting("notify.rooms", value);
            ASSERT_TRUE(r) << r.error().message();
        });
    }
    std::uint64_t version() {
        std::uint64_t v = 0;
        w->with_a([&](net::Client &a) { v = a.store().settings_after().value_or(0); });
        return v;
    }
    json errors() {
        auto r = w->app().script("await new Promise((res) => setTimeout(res, 100));"
                                 " return window.__errors;");
        EXPECT_TRUE(r) << r.error();
        return r ? json::parse(*r) : json();
    }
};

TEST_F(NotifyLevels, LevelsAreSetAndRead) {
    EXPECT_EQ(level("any-room"), "all");
    EXPECT_EQ(set(" r1 ", "mentions"), nullptr);
    EXPECT_EQ(set("r2", "all"), nullptr);
    EXPECT_EQ(set("room-nobody-knows", "none"), nullptr);
    EXPECT_EQ(stored(), R"({"r1":"mentions","r2":"all","room-nobody-knows":"none"})");
    EXPECT_EQ(w->changed(), 3);
    struct Case {
        std::string room, answer;
    } reads[] = {
        {"r1", "mentions"}, {"  r1\t", "mentions"},
        {"r2", "all"},      {"room-nobody-knows", "none"},
        {"R1", "all"},      {"   ", "error: the room is empty"},
    };
    for (const auto &c : reads)
        EXPECT_EQ(level(c.room), c.answer) << c.room;

    // Refused before any lock: nothing is put.
    const auto before = version();
    struct Refusal {
        std::string room, word, text;
    } refusals[] = {
        {"r1", "All", bad_level},
        {"r1", "all ", bad_level},
        {"r1", "", bad_level},
        {" ", "none", "the room is empty"},
    };
    for (const auto &c : refusals)
        EXPECT_EQ(set(c.room, c.word), "error: " + c.text) << c.word;
    EXPECT_EQ(version(), before);
    EXPECT_EQ(stored(), R"({"r1":"mentions","r2":"all","room-nobody-knows":"none"})");
    EXPECT_EQ(w->changed(), 3);
    EXPECT_TRUE(errors().empty());

    // A refused put: the new level is already stored here; no "changed".
    w->with_a([](net::Client &a) {
        json next = {{"op", "putSetting"}, {"reply", {{"err", "not now"}}}};
        ASSERT_TRUE(a.request("testNext", next));
    });
    EXPECT_EQ(set("r1", "none"),
              "error: the notification level could not be saved: the server refused: not now");
    EXPECT_EQ(level("r1"), "none");
    EXPECT_EQ(w->changed(), 3);
}

TEST_F(NotifyLevels, DamagedSettings) {
    // Valid JSON that is not an object: reading fails; setting resets it to the one entry.
    put(json::array({"r1", "none"}));
    EXPECT_EQ(level("r1"), "error: the stored notification setting is not an object");
    EXPECT_EQ(set("ra", "mentions"), nullptr);
    EXPECT_EQ(stored(), R"({"ra":"mentions"})");
    EXPECT_EQ(errors(),
              json::array({"the notification settings were damaged and have been reset"}));
    EXPECT_EQ(w->changed(), 1);

    // A bad entry for one room fails that room only and stays when another room is set.
    put({{"ra", "none"}, {"rb", "loud"}, {"rc", 3}});
    EXPECT_EQ(level("rb"), "error: " + bad_level);
    EXPECT_EQ(level("rc"), "error: a stored notification level is not text");
    EXPECT_EQ(level("ra"), "none");
    EXPECT_EQ(set("ra", "all"), nullptr);
    EXPECT_EQ(stored(), R"({"ra":"all","rb":"loud","rc":3})");
    EXPECT_EQ(set("rb", "none"), nullptr);
    EXPECT_EQ(stored(), R"({"ra":"all","rb":"none","rc":3})");

    // A stored text that is not JSON: both fail and nothing is written.
    w->with_a([](net::Client &a) {
        ASSERT_TRUE(a.store().conn().run(
            "UPDATE settings SET value = '{\"ra\": ' WHERE name = 'notify.rooms'"));
    });
    const auto before = version();
    const std::string unreadable = "error: the notification level could not be read: ";
    EXPECT_EQ(level("ra").rfind(unreadable, 0), 0u) << level("ra");
    auto answer = set("ra", "none");
    ASSERT_TRUE(answer.is_string());
    EXPECT_EQ(answer.get<std::string>().rfind(unreadable, 0), 0u) << answer;
    EXPECT_EQ(version(), before);
    EXPECT_EQ(stored().rfind("error: ", 0), 0u);
    EXPECT_EQ(errors().size(), 1u);
}

TEST_F(NotifyLevels, RefusalsWhileTheAccountIsHeld) {
    auto &account = *w->app().shell().state->account;
    {
        std::lock_guard lock(account.mutex);
        account.inner.backup_running = true;
    }
    EXPECT_EQ(level("r1"), "error: a backup is running; try again in a moment");
    EXPECT_EQ(set("r1", "none"), "error: a backup is running; try again in a moment");
    {
        std::lock_guard lock(account.mutex);
        account.inner.backup_running = false;
    }
}

TEST_F(NotifyLevels, AvailabilityAndTheRoomInView) {
    auto &app = *w->app().shell().state;
    auto in_view = [&] {
        std::lock_guard lock(app.attachments_mutex);
        return app.attachments.room_in_view;
    };
    // Both answer at once, also while a task holds the account.
    std::lock_guard held(app.account->mutex);
    auto available = w->call("notifications_available", json::object());
    EXPECT_TRUE(available.ok);
    EXPECT_EQ(available.value, true);

    auto r = w->call("set_room_in_view", {{"room", " r1 "}});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, nullptr);
    EXPECT_EQ(in_view(), " r1 ");
    EXPECT_TRUE(w->call("set_room_in_view", {{"room", nullptr}}).ok);
    EXPECT_EQ(in_view(), std::nullopt);
    EXPECT_TRUE(w->call("set_room_in_view", {{"room", "r2"}}).ok);
    EXPECT_TRUE(w->call("set_room_in_view", json::object()).ok);
    EXPECT_EQ(in_view(), std::nullopt);
}

} // namespace
