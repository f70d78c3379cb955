// The page while the relay is slow, silent or out of reach: what only reads this device's store
// answers while a post waits on the relay, calls that change the account land in call order,
// and posts made without the relay wait in the outbox until a sync sends them.
#include "app/commands/rooms/messages.h"
#include "app/commands/rooms/tests/window/room_world.h"
#include "app/shell/lib.h"
#include "app/state/state.h"
#include "crypto/encoding.h"
#include "desktop/dialogs.h"
#include "desktop/tests/services/support/services_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace room_world;
using nlohmann::json;
namespace fs = std::filesystem;

class RelayWaits : public ::testing::Test {
protected:
    void SetUp() override {
        w = &World::get();
        ASSERT_TRUE(w->failure().empty()) << w->failure();
        // A's person in the relay's directory, so that the devices can be read.
        w->test_op("testDirectory", {{"person", kAPerson},
                                     {"nickname", "alice.101"},
                                     {"accountKey", encoding::hex(w->account_key(kAPerson))}});
    }
    void TearDown() override {
        w->relay().resume();
        w->test_op("testSilent", {{"op", "send"}, {"stop", true}});
    }
    World *w = nullptr;

    state::Account &account() { return *w->app().shell().state->account; }
    std::uint64_t requests(const std::string &op) {
        return w->test_op("testCount", {{"op", op}}).get<std::uint64_t>();
    }
    // Pumps the window's loop until `done` holds (at most 40 s).
    bool until(const std::function<bool()> &done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            desktop_test::pump_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // Calls the command in the page without waiting; its answer lands in window.__calls[key].
    void start(const std::string &key, const std::string &command, const json &args) {
        auto r = w->app().script("window.__calls = window.__calls || {}; delete window.__calls[" +
                                 json(key).dump() + "]; window.__QUENDAL__.invoke(" +
                                 json(command).dump() + ", " + args.dump() +
                                 ").then((v) => { window.__calls[" + json(key).dump() +
                                 "] = {ok: true, value: v}; }, (e) => { window.__calls[" +
                                 json(key).dump() + "] = {ok: false, value: e}; }); return true;");
        ASSERT_TRUE(r) << r.error();
    }
    // The answer of a started call, null while it runs.
    json answer_of(const std::string &key) {
        auto r =
            w->app().script("return (window.__calls || {})[" + json(key).dump() + "] || null;");
        EXPECT_TRUE(r) << r.error();
        return r ? json::parse(*r) : json();
    }
    // The room's messages of kind "message" as (text, delivery).
    std::vector<std::pair<std::string, std::string>> posts_in(const std::string &room) {
        auto list = w->call("messages", {{"room", room}});
        EXPECT_TRUE(list.ok) << list.value;
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto &m : list.value)
            if (m.value("kind", "") == "message")
                out.emplace_back(m.value("text", ""), m.value("delivery", ""));
        return out;
    }
    // A signed out, its sign-in's waits (5 minutes) outlasting the test's, its requests' wait
    // as given (else the default); the relay stopped where it stands.
    void sign_out_and_stop_the_relay(std::optional<std::chrono::milliseconds> request) {
        {
            std::unique_lock lock(account().mutex);
            state::Inner &inner = account().inner;
            ASSERT_TRUE(inner.client);
            inner.client->disconnect();
            inner.connected = false;
            net::Timing t;
            if (request)
                t.request = *request;
            t.challenge = t.ready = t.open = std::chrono::minutes(5);
            inner.client->set_timing(t);
            account().reconnect_now = false;
        }
        w->relay().pause();
    }
    // The texts B reads in the room after a sync.
    std::vector<std::string> seen_by_b(const std::string &room) {
        auto &b = w->dev("b.db");
        EXPECT_TRUE(b.sync_room(room));
        state::Inner inner;
        inner.client.emplace(std::move(b));
        std::vector<std::string> out;
        auto list = commands::messages(inner, room);
        EXPECT_TRUE(list) << list.error();
        if (list)
            for (const auto &m : *list)
                if (m.kind == commands::EntryKind::message)
                    out.push_back(m.text);
        return out;
    }
};

TEST_F(RelayWaits, ReadsAnswerWhileAPostWaitsForTheRelaysAnswer) {
    const std::string room = w->room_with("Slow", {"b.db"});
    ASSERT_TRUE(
        w->call("post", {{"room", room}, {"text", "findable before"}, {"mentions", json::array()}})
            .ok);
    // The devices as last read answer while the account waits. A list answered as last read is
    // read again in turn and may change (an earlier case's agent key gone): the list to compare
    // with is the one once that read is done.
    ASSERT_TRUE(w->call("devices", json::object()).ok);
    ASSERT_TRUE(until(
        [&] { return !w->app().shell().app_state()->account->devices_reading_again.load(); }));
    const auto devices = w->call("devices", json::object());
    ASSERT_TRUE(devices.ok) << devices.value;
    const std::uint64_t sent = requests("send");
    // The relay takes the post but answers it only after 8 s.
    w->test_op("testSilent", {{"op", "send"}, {"ms", 8000}});
    start("post", "post", {{"room", room}, {"text", "while slow"}, {"mentions", json::array()}});
    ASSERT_TRUE(until([&] { return requests("send") > sent; })) << "the post never left";

    struct Read {
        const char *command;
        json args;
    };
    const std::vector<Read> reads{
        {"status", json::object()},     {"rooms", json::object()},
        {"messages", {{"room", room}}}, {"search", {{"query", "findable"}}},
        {"members", {{"room", room}}},  {"key_code", json::object()},
        {"devices", json::object()},
    };
    for (const auto &read : reads) {
        auto r = w->call(read.command, read.args);
        EXPECT_TRUE(r.ok) << read.command << ": " << r.value;
        EXPECT_TRUE(answer_of("post").is_null())
            << read.command << " answered only after the post was done";
    }
    const auto devices_person = requests("personDevices");
    EXPECT_EQ(w->call("devices", json::object()).value, devices.value);
    EXPECT_EQ(requests("personDevices"), devices_person) << "devices waited on the relay";
    // The waiting post shows at once, as waiting; the room list and status read as usual.
    auto posts = posts_in(room);
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(posts.back(), std::make_pair(std::string("while slow"), std::string("waiting")));
    EXPECT_EQ(w->call("status", json::object()).value.value("stage", ""), "ready");
    EXPECT_TRUE(answer_of("post").is_null()) << "the relay's answer came before the reads";

    ASSERT_TRUE(until([&] { return !answer_of("post").is_null(); }));
    EXPECT_TRUE(answer_of("post").value("ok", false)) << answer_of("post");
    posts = posts_in(room);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts.back(), std::make_pair(std::string("while slow"), std::string("sent")));
    EXPECT_EQ(requests("send"), sent + 1) << "the post went out once";
}

// Reading the devices anew waits on the relay without the account: a post made meanwhile goes
// out first, and the list then answers as before.
TEST_F(RelayWaits, TheDevicesAskTheRelayWithoutHoldingTheAccount) {
    const std::string room = w->room_with("Devices wait", {"b.db"});
    const auto before = w->call("devices", json::object());
    ASSERT_TRUE(before.ok) << before.value;
    const std::uint64_t asked = requests("personDevices");
    // The answer comes 15 s late, well within A's wait for it.
    auto wait_for = [&](std::chrono::milliseconds request) {
        w->with_a([&](net::Client &a) {
            net::Timing t;
            t.request = request;
            a.set_timing(t);
        });
    };
    wait_for(std::chrono::seconds(40));
    w->test_op("testSilent", {{"op", "personDevices"}, {"ms", 15000}});
    start("devices", "devices", json::object());
    ASSERT_TRUE(until([&] { return requests("personDevices") > asked; }))
        << "the devices were never asked for";
    auto posted =
        w->call("post", {{"room", room}, {"text", "while listing"}, {"mentions", json::array()}});
    EXPECT_TRUE(posted.ok) << posted.value;
    // The list may have answered at once as last read (something else held the account when it
    // was called, and the relay is then asked in turn); either way the post went out while the
    // relay sat on the devices.
    const std::vector<std::pair<std::string, std::string>> sent{{"while listing", "sent"}};
    EXPECT_EQ(posts_in(room), sent);

    ASSERT_TRUE(until([&] { return !answer_of("devices").is_null(); }));
    w->test_op("testSilent", {{"op", "personDevices"}, {"stop", true}});
    wait_for(std::chrono::seconds(10));
    EXPECT_TRUE(answer_of("devices").value("ok", false)) << answer_of("devices");
    EXPECT_EQ(answer_of("devices")["value"], before.value);
}

TEST_F(RelayWaits, CallsMadeWhileTheRelayIsSlowLandInCallOrderOnceEach) {
    const std::string room = w->room_with("Order", {"b.db"});
    const std::uint64_t sent = requests("send");
    w->test_op("testSilent", {{"op", "send"}, {"ms", 1500}});
    start("first", "post", {{"room", room}, {"text", "first"}, {"mentions", json::array()}});
    ASSERT_TRUE(until([&] { return requests("send") > sent; }));
    start("second", "post", {{"room", room}, {"text", "second"}, {"mentions", json::array()}});
    ASSERT_TRUE(until([&] { return account().mutex.queued() >= 2; }));
    start("rename", "rename_room", {{"room", room}, {"name", "Order, renamed"}});
    ASSERT_TRUE(until([&] { return account().mutex.queued() >= 3; }));

    // A read between them shows what is done so far, each post once.
    auto early = posts_in(room);
    ASSERT_FALSE(early.empty());
    EXPECT_EQ(early.front().first, "first");
    EXPECT_LE(early.size(), 2u);

    ASSERT_TRUE(until([&] {
        return !answer_of("first").is_null() && !answer_of("second").is_null() &&
               !answer_of("rename").is_null();
    }));
    for (const char *call : {"first", "second", "rename"})
        EXPECT_TRUE(answer_of(call).value("ok", false)) << call << ": " << answer_of(call);
    const std::vector<std::pair<std::string, std::string>> want{{"first", "sent"},
                                                                {"second", "sent"}};
    EXPECT_EQ(posts_in(room), want);
    EXPECT_EQ(seen_by_b(room), (std::vector<std::string>{"first", "second"}));
    auto rooms = w->call("rooms", json::object());
    bool renamed = false;
    for (const auto &r : rooms.value)
        renamed = renamed || (r["id"] == room && r["name"] == "Order, renamed");
    EXPECT_TRUE(renamed) << rooms.value;
}

TEST_F(RelayWaits, PostsWhileTheRelayDoesNotAnswerWaitInOrderAndGoOutOnceWithTheNextSync) {
    const std::string room = w->room_with("Offline", {"b.db"});
    // The relay stops where it stands: what reaches it is neither carried out nor answered
    // until it goes on. A's waits are short, so that each post gives up soon.
    w->with_a([](net::Client &a) {
        net::Timing t;
        t.request = std::chrono::milliseconds(500);
        t.open = std::chrono::milliseconds(500);
        a.set_timing(t);
    });
    w->relay().pause();
    for (const char *text : {"one", "two", "three"}) {
        auto posted =
            w->call("post", {{"room", room}, {"text", text}, {"mentions", json::array()}});
        EXPECT_TRUE(posted.ok) << text << ": " << posted.value;
    }
    const std::vector<std::pair<std::string, std::string>> waiting{
        {"one", "waiting"}, {"two", "waiting"}, {"three", "waiting"}};
    EXPECT_EQ(posts_in(room), waiting);

    // Back again: what the relay took while stopped is found in the log, the rest is sent.
    w->relay().resume();
    w->with_a([](net::Client &a) {
        net::Timing t;
        t.request = std::chrono::seconds(10);
        a.set_timing(t);
    });
    auto synced = w->call("sync", json::object());
    EXPECT_TRUE(synced.ok) << synced.value;
    const std::vector<std::pair<std::string, std::string>> delivered{
        {"one", "sent"}, {"two", "sent"}, {"three", "sent"}};
    EXPECT_EQ(posts_in(room), delivered);
    EXPECT_EQ(seen_by_b(room), (std::vector<std::string>{"one", "two", "three"}))
        << "each post reached B once, in order";
}

// Signed out, with a relay that takes connections and never answers: a post, and a post with a
// file, answer at once without waiting for a sign-in (whose waits outlast the test's own),
// show as waiting, and go out once each with the sync made after the relay is back.
TEST_F(RelayWaits, PostsMadeSignedOutAnswerWithoutWaitingForTheSignIn) {
    struct Case {
        const char *room;
        const char *text;
        bool with_file;
    };
    test_support::TempDir folder;
    const fs::path small = folder.path() / "note.txt";
    {
        std::ofstream out(small, std::ios::binary);
        out << "a small file";
    }
    for (const Case &c : {Case{"Signed out", "before the sign-in", false},
                          Case{"Signed out, files", "a file before the sign-in", true}}) {
        SCOPED_TRACE(c.room);
        const std::string room = w->room_with(c.room, {"b.db"});
        if (c.with_file) {
            w->app().shell().dialogs->set_test_answer(
                desktop::DialogKind::files,
                desktop::DialogAnswer::chosen({desktop::file_url(small)}));
            ASSERT_TRUE(w->call("pick_attachments", {{"room", room}}).ok);
        }
        const std::uint64_t sent = requests("send");
        const std::uint64_t starts = requests("fileStart");
        ASSERT_NO_FATAL_FAILURE(sign_out_and_stop_the_relay({}));
        const std::string command = c.with_file ? "send_with_attachments" : "post";
        start("post", command, {{"room", room}, {"text", c.text}, {"mentions", json::array()}});
        // A sign-in could end only when the relay goes on or after 5 minutes.
        ASSERT_TRUE(until([&] { return !answer_of("post").is_null(); }))
            << "the post waited for a sign-in";
        EXPECT_TRUE(answer_of("post").value("ok", false)) << answer_of("post");
        const std::vector<std::pair<std::string, std::string>> waiting{{c.text, "waiting"}};
        EXPECT_EQ(posts_in(room), waiting);
        EXPECT_TRUE(account().reconnect_now) << "the change loop was not asked to sign in";
        {
            std::unique_lock lock(account().mutex);
            EXPECT_FALSE(account().inner.connected);
            net::Timing t;
            t.request = std::chrono::seconds(10);
            account().inner.client->set_timing(t);
        }

        w->relay().resume();
        auto synced = w->call("sync", json::object());
        EXPECT_TRUE(synced.ok) << synced.value;
        const std::vector<std::pair<std::string, std::string>> delivered{{c.text, "sent"}};
        ASSERT_TRUE(until([&] { return posts_in(room) == delivered; }))
            << json(posts_in(room)).dump();
        EXPECT_EQ(seen_by_b(room), std::vector<std::string>{c.text}) << "the post reached B once";
        EXPECT_EQ(requests("send"), sent + 1) << "the post went out once";
        EXPECT_EQ(requests("fileStart"), starts + (c.with_file ? 1 : 0));
    }
}

// Signed out, with a relay that takes connections and never answers: a rename waits for its
// sign-in without holding the account, so a post made meanwhile answers at once as waiting, a
// command that needs no relay answers and the account can be taken (as the change loop's step
// takes it). Once the relay goes on, the rename lands and the sync sends the post, once each.
TEST_F(RelayWaits, ARenameWaitingForItsSignInHoldsNothingBehindIt) {
    const std::string room = w->room_with("Rename signed out", {"b.db"});
    const std::uint64_t sent = requests("send");
    ASSERT_NO_FATAL_FAILURE(sign_out_and_stop_the_relay(std::chrono::seconds(10)));
    start("rename", "rename_room", {{"room", room}, {"name", "Renamed after the sign-in"}});
    // The rename has begun: its sign-in runs, or (held across the wait) it holds the account.
    ASSERT_TRUE(until([&] {
        state::AccountLock lock(account().mutex, std::try_to_lock);
        return lock ? account().sign_ins.running : account().mutex.queued() > 0;
    }));

    start("post", "post",
          {{"room", room}, {"text", "posted during the sign-in"}, {"mentions", json::array()}});
    ASSERT_TRUE(until([&] { return !answer_of("post").is_null(); }))
        << "the post waited for the rename's sign-in";
    EXPECT_TRUE(answer_of("post").value("ok", false)) << answer_of("post");
    const std::vector<std::pair<std::string, std::string>> waiting{
        {"posted during the sign-in", "waiting"}};
    EXPECT_EQ(posts_in(room), waiting);
    auto names = w->call("own_names", json::object());
    EXPECT_TRUE(names.ok) << names.value;
    ASSERT_TRUE(
        account().mutex.try_lock_until(std::chrono::steady_clock::now() + std::chrono::seconds(20)))
        << "the account is held across the sign-in";
    account().mutex.unlock();
    EXPECT_TRUE(answer_of("rename").is_null()) << "the rename did not wait for the relay";

    w->relay().resume();
    ASSERT_TRUE(until([&] { return !answer_of("rename").is_null(); }));
    EXPECT_TRUE(answer_of("rename").value("ok", false)) << answer_of("rename");
    // The rename's sync sent the post queued before its record: both went out, once each.
    const std::vector<std::pair<std::string, std::string>> delivered{
        {"posted during the sign-in", "sent"}};
    auto synced = w->call("sync", json::object());
    EXPECT_TRUE(synced.ok) << synced.value;
    ASSERT_TRUE(until([&] { return posts_in(room) == delivered; })) << json(posts_in(room)).dump();
    EXPECT_EQ(requests("send"), sent + 2) << "the post and the rename went out once each";
    {
        auto &b = w->dev("b.db");
        ASSERT_TRUE(b.sync_room(room));
        EXPECT_EQ(b.store().room_name(room).value_or(std::nullopt),
                  std::optional<std::string>("Renamed after the sign-in"));
    }
    EXPECT_EQ(seen_by_b(room), std::vector<std::string>{"posted during the sign-in"})
        << "the post reached B once";
    auto rooms = w->call("rooms", json::object());
    bool renamed = false;
    for (const auto &r : rooms.value)
        renamed = renamed || (r["id"] == room && r["name"] == "Renamed after the sign-in");
    EXPECT_TRUE(renamed) << rooms.value;
}

// A post's large upload stalls at the relay: meanwhile a post in the same room and one in
// another, a rename and a read go through (the post in the same room waits behind the one with
// the file). The stalled transfer breaks off, the post waits, and the next sync sends it and
// the post made after it, in order, once each.
TEST_F(RelayWaits, AStalledUploadHoldsNoCallBehindIt) {
    const std::string room = w->room_with("Uploads", {"b.db"});
    const std::string beside = w->room_with("Beside", {"b.db"});
    test_support::TempDir folder;
    const fs::path big = folder.path() / "big.bin";
    {
        std::ofstream out(big, std::ios::binary);
        out << std::string(600 * 1024, 'u');
    }
    w->app().shell().dialogs->set_test_answer(
        desktop::DialogKind::files, desktop::DialogAnswer::chosen({desktop::file_url(big)}));
    ASSERT_TRUE(w->call("pick_attachments", {{"room", room}}).ok);
    net::TransferTimes times;
    w->with_a([&](net::Client &a) {
        times = a.transfers().times();
        a.set_transfer_times({times.connect, std::chrono::seconds(15)});
    });
    const std::uint64_t starts = requests("fileStart");
    ASSERT_TRUE(
        w->test_op("testTransfer", {{"method", "PUT"}, {"stall", 100 * 1024}}).is_boolean());
    start("send", "send_with_attachments",
          {{"room", room}, {"text", "the big file"}, {"mentions", json::array()}});
    ASSERT_TRUE(until([&] { return requests("fileStart") > starts; })) << "the upload never began";

    for (const auto &[where, text] :
         {std::pair{room, "after the file"}, std::pair{beside, "beside the file"}}) {
        auto posted =
            w->call("post", {{"room", where}, {"text", text}, {"mentions", json::array()}});
        EXPECT_TRUE(posted.ok) << text << ": " << posted.value;
    }
    auto renamed = w->call("rename_room", {{"room", room}, {"name", "Uploads, renamed"}});
    EXPECT_TRUE(renamed.ok) << renamed.value;
    const auto shown = posts_in(room);
    EXPECT_TRUE(answer_of("send").is_null()) << "the calls waited for the upload";
    const std::vector<std::pair<std::string, std::string>> waiting{{"the big file", "waiting"},
                                                                   {"after the file", "waiting"}};
    EXPECT_EQ(shown, waiting);
    EXPECT_EQ(posts_in(beside),
              (std::vector<std::pair<std::string, std::string>>{{"beside the file", "sent"}}));

    // The stalled transfer breaks off on its idle time; the post waits with its file.
    ASSERT_TRUE(until([&] { return !answer_of("send").is_null(); }));
    EXPECT_TRUE(answer_of("send").value("ok", false)) << answer_of("send");
    EXPECT_EQ(posts_in(room), waiting);
    w->with_a([&](net::Client &a) { a.set_transfer_times(times); });

    auto synced = w->call("sync", json::object());
    EXPECT_TRUE(synced.ok) << synced.value;
    const std::vector<std::pair<std::string, std::string>> sent{{"the big file", "sent"},
                                                                {"after the file", "sent"}};
    ASSERT_TRUE(until([&] { return posts_in(room) == sent; })) << json(posts_in(room)).dump();
    EXPECT_EQ(seen_by_b(room), (std::vector<std::string>{"the big file", "after the file"}))
        << "each post reached B once, in order";
    EXPECT_EQ(requests("fileStart"), starts + 2) << "one broken upload, one whole";
    auto rooms = w->call("rooms", json::object());
    bool renamed_shown = false;
    for (const auto &r : rooms.value)
        renamed_shown = renamed_shown || (r["id"] == room && r["name"] == "Uploads, renamed");
    EXPECT_TRUE(renamed_shown) << rooms.value;
}

} // namespace
