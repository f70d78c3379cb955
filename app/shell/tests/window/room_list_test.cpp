// The room list called from the page, over the program's own store with a set-up account.
#include "app/commands/rooms/room_list.h"

#include "app/common/commands.h"
#include "app/shell/lib.h"
#include "app/testing/app_fixture.h"
#include "desktop/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using nlohmann::json;

// Ids are 32 characters long. Each repeats one letter, so an id that leaks into the page's text is
// easy to spot.
const std::string ann(32, 'a');
const std::string bob(32, 'b');
const std::string cat(32, 'c');

// The tests drive the app instance that App::get() hands out, with ann's "/desk" device as the
// account. They change the account's inner state directly, so they hold its mutex while doing so
// and release it before calling the app.
class RoomList : public ::testing::Test {
protected:
    void SetUp() override {
        app = &app_fixture::App::get();
        ASSERT_TRUE(app->started()) << app->failure();
        auto account = app->set_up_account(ann + "/desk");
        ASSERT_TRUE(account) << account.error();
    }
    // Dereferences the account pointer unchecked, so this and store() may be used only once SetUp
    // has passed its assertions.
    state::Account &account() { return *app->shell().state->account; }
    store::Store &store() { return account().inner.client->store(); }

    // The answer's exact text as the page gets it.
    std::string rooms_text() {
        // The page returns a JSON string that arrives JSON-encoded once more, so one parse gives
        // back the exact text. A rejected call becomes "error: ..." and shows up in the comparison
        // instead of ending the script.
        auto r = app->script(R"(
            try { return JSON.stringify(await __QUENDAL__.invoke('rooms', {})); }
            catch (e) { return 'error: ' + e; })");
        EXPECT_TRUE(r) << r.error();
        return r ? json::parse(*r).get<std::string>() : std::string();
    }

    // Takes no lock itself; the caller must hold the account mutex. A failed assertion here leaves
    // only this helper, and the test goes on.
    void message(const std::string &room, const std::string &id, std::int64_t at,
                 bool deleted = false) {
        store::Message m;
        m.id = id;
        m.room = room;
        m.author = ann + "/desk";
        m.sent_at = at;
        m.text = "hello";
        m.deleted = deleted;
        auto r = store::insert_message(store().conn(), m, {});
        ASSERT_TRUE(r) << r.error().message();
    }

    app_fixture::App *app = nullptr;
};

TEST_F(RoomList, OrderNamesFlagsAndSyncProblems) {
    std::int64_t failed_at = 0;
    {
        std::lock_guard lock(account().mutex);
        store::Store &st = store();
        // Only bob gets a nickname. That separates "bobby" from "unknown person" in the private
        // rooms, and from "(id hidden)" in the sync problem.
        ASSERT_TRUE(st.pin_person_key(bob, std::vector<std::uint8_t>(32, 7), "bobby"));
        // The creation order differs from the expected one: g-empty-b is made before g-empty-a,
        // yet A must be listed before B, as neither has a message time.
        for (auto [id, name] : {std::pair{"g-old", "Old"},
                                {"g-new", "New"},
                                {"g-empty-b", "B"},
                                {"g-empty-a", "A"},
                                {"gx", "unnamed"}})
            ASSERT_TRUE(st.create_room(id, name));
        ASSERT_TRUE(st.create_private_room("p-bob", ann, bob));
        ASSERT_TRUE(st.create_private_room("p-cat", ann, cat));
        message("g-old", "m1", 1000);
        // The newer of two messages counts, so g-old's last is 2000 and not 1000. That ties with
        // gx below, and Old is expected first.
        message("g-old", "m2", 2000);
        message("g-new", "m3", 3000, true); // only a deleted message: still the newest time
        // This is the newest time of all, yet p-bob is expected after every group room: private
        // rooms form their own run at the end.
        message("p-bob", "m4", 5000);
        message("gx", "m5", 2000);
        // Names and descriptions as the rooms' own name records leave them; gx has none.
        ASSERT_TRUE(st.conn().run(
            "INSERT OR REPLACE INTO room_names (room, name, description) VALUES"
            " ('g-old', 'Old', 'About old'), ('g-new', 'New', NULL), ('g-empty-b', 'B', NULL),"
            " ('g-empty-a', 'A', NULL)"));
        // Without its name record gx must show as "Unnamed room (gx)", not as the "unnamed" given
        // to create_room.
        ASSERT_TRUE(st.conn().run("DELETE FROM room_names WHERE room = 'gx'"));
        // A private room takes its name from the other person, so neither this name nor this
        // description may appear in the answer.
        ASSERT_TRUE(st.conn().run("INSERT OR REPLACE INTO room_names (room, name, description)"
                                  " VALUES ('p-bob', 'ignored', 'never shown')"));
        // The values 10 and 11 don't reach the page; the row carries only deleted and left as
        // true.
        ASSERT_TRUE(st.mark_deleted("g-new", 10));
        ASSERT_TRUE(st.mark_left("g-new", 11));
        ASSERT_TRUE(st.mark_role_mismatch("g-empty-b"));
        auto failure = st.role_failure("g-empty-b");
        ASSERT_TRUE(failure && *failure);
        // The test doesn't choose this time, so it is read back from the store and put into the
        // expected text as rolesFailedAt.
        failed_at = (*failure)->at;
        // g-old is reported twice and the later text is the one expected. In it bob's id becomes
        // "bobby" and cat's, having no nickname, becomes "(id hidden)".
        commands::note_room_failures(account().inner,
                                     {{"g-old", "first"},
                                      {"gx", "the room could not be read: stuck"},
                                      {"g-old", "the sync of " + bob + " met " + cat}});
    }
    // clang-format off
    const std::string rows =
        R"j({"id":"g-new","name":"New","last":3000,"confirmed":true,"deleted":true,"left":true,"private":false},)j"
        R"j({"id":"g-old","name":"Old","last":2000,"confirmed":true,"deleted":false,"left":false,"private":false,"syncError":"the sync of bobby met (id hidden)","description":"About old"},)j"
        R"j({"id":"gx","name":"Unnamed room (gx)","last":2000,"confirmed":true,"deleted":false,"left":false,"private":false,"syncError":"the room could not be read: stuck"},)j"
        R"j({"id":"g-empty-a","name":"A","last":null,"confirmed":true,"deleted":false,"left":false,"private":false},)j"
        R"j({"id":"g-empty-b","name":"B","last":null,"confirmed":true,"deleted":false,"left":false,"private":false,"rolesFailedAt":)j" +
        std::to_string(failed_at) + "},"
        R"j({"id":"p-bob","name":"bobby","nickname":"bobby","last":5000,"confirmed":true,"deleted":false,"left":false,"private":true},)j"
        R"j({"id":"p-cat","name":"unknown person","last":null,"confirmed":true,"deleted":false,"left":false,"private":true})j";
    // clang-format on
    EXPECT_EQ(rooms_text(), "[" + rows + "]");

    // An empty report clears every problem.
    {
        std::lock_guard lock(account().mutex);
        // The new report replaces the earlier set as a whole, so rooms it doesn't mention lose
        // their problem too.
        EXPECT_EQ(commands::note_room_failures(account().inner, {}), 0u);
    }
    std::string cleared = rooms_text();
    EXPECT_EQ(cleared.find("syncError"), std::string::npos) << cleared;
}

TEST_F(RoomList, AnswersWhileABackupRunsAndLetsOthersIn) {
    {
        std::lock_guard lock(account().mutex);
        // Only the flag is set, which is enough to put the account in the state of a running
        // backup without doing one.
        account().inner.backup_running = true;
    }
    // This handler needs the account mutex, so it can answer only if the list has let go of it.
    auto other = app->bind("sync", [this](const dispatcher::Args &) -> dispatcher::Result {
        std::lock_guard lock(account().mutex);
        return json("took the account");
    });
    // The list reads the store beside the backup, without waiting for it.
    auto answer = app->script("return await __QUENDAL__.invoke('rooms', {});");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(json::parse(*answer).is_array()) << *answer;
    auto took = app->call("sync");
    ASSERT_TRUE(took) << took.error();
    EXPECT_EQ(took->value, "took the account");
    std::lock_guard lock(account().mutex);
    account().inner.backup_running = false;
}

TEST_F(RoomList, WithoutAStoreTheRefusalIsTheStoreFailure) {
    // Declared outside the block so that the client, and the store reached through it, outlives
    // the call and can be put back.
    std::optional<net::Client> kept;
    {
        std::lock_guard lock(account().mutex);
        kept = std::move(account().inner.client);
        // Moving from an optional leaves it engaged, so it must be reset to count as having no
        // client.
        account().inner.client.reset();
        account().inner.store_failure = "the local store could not be opened: wrong key";
    }
    auto r = app->call("rooms");
    {
        // The account is restored before the assertions, so a failed one can't leave it without
        // its client.
        std::lock_guard lock(account().mutex);
        account().inner.client = std::move(kept);
        account().inner.store_failure.reset();
    }
    // Two levels are checked: r says whether the call itself went through, r->ok whether the
    // command accepted it. Here the call succeeds and the command refuses, with the store
    // failure's text unchanged.
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->value, "the local store could not be opened: wrong key");
}

} // namespace
