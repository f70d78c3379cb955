// Ann on three computers and Bob on one, on the stand-in relay: A signs up, B is linked with a
// code, C is a fresh computer that starts the account over. A and B are cut off at once, and Bob
// sees the key change in every room he shares with Ann at his next sync, and again after a
// restart.
#include "app/commands/account/delete_account.h"
#include "app/commands/account/key_changes.h"
#include "app/commands/account/own_names.h"
#include "app/commands/account/start_over.h"
#include "app/commands/devices/link_device.h"
#include "app/commands/devices/link_pairing.h"
#include "app/commands/devices/link_wait.h"

#include "app/testing/computer_fixture.h"
#include "core/store/messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#ifdef QUENDAL_TEST_HOOKS
namespace {

using namespace std::chrono_literals;
using computer_fixture::Computer;

class ResetCutoff : public ::testing::Test {
protected:
    void SetUp() override {
        if (!computer_fixture::secret_service().empty())
            GTEST_SKIP() << "no Secret Service: " << computer_fixture::secret_service();
        auto &browser = app_test::TestBrowser::get();
        while (browser.next_url(0ms)) {
        }
        relay = sign_in_fixture::start_relay();
        ASSERT_NE(relay->port(), 0);
        a = computer_fixture::computer(relay->base());
        computer_fixture::make_account(*a, "ann", "ann.131", "Ann");
        b = computer_fixture::computer(relay->base());
        auto logged_in = computer_fixture::log_in(*b, "ann");
        ASSERT_TRUE(logged_in) << logged_in.error().text();
        ASSERT_TRUE(b->inner().pending_link) << "the sign-in left no pending link";
        b->inner().generated_half = "anns-laptop-0a1b2c";
        link(*a, *b);
        bob = computer_fixture::computer(relay->base());
        computer_fixture::make_account(*bob, "bob", "bob.132", "Bob");
        ann = person(*a);
        bob_person = person(*bob);
    }

    static std::string person(Computer &c) {
        return std::string(commands::person_of(c.identity().value_or("")));
    }

    // `from` shows a code and waits; `to` types it; `from` approves the candidate.
    static void link(Computer &from, Computer &to) {
        desktop::clear_recorded_events();
        auto code = commands::link_show_code(*from.app);
        ASSERT_TRUE(code) << code.error().text();
        auto waiting = commands::link_wait(*from.app, commands::LinkWaitClock::system());
        ASSERT_TRUE(waiting) << waiting.error().text();
        auto linking = std::async(std::launch::async, [&to, text = code->get<std::string>()] {
            commands::LinkDeviceOptions options;
            options.keys = to.keys.get();
            return commands::link_device(*to.app, text, options);
        });
        const auto until = std::chrono::steady_clock::now() + 60s;
        auto candidate = [] {
            for (const auto &e : desktop::recorded_events())
                if (e.event == "link" && e.payload.find("candidate") != std::string::npos)
                    return true;
            return false;
        };
        while (!candidate() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(candidate()) << "no candidate reached the linking computer";
        auto approved = commands::link_approve(*from.app);
        ASSERT_TRUE(approved) << approved.error().text();
        auto linked = linking.get();
        ASSERT_TRUE(linked) << linked.error().text();
        while (commands::link_wait_tasks() != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(commands::link_wait_tasks(), 0u);
    }

    // Signs the computer in when needed and runs one pass once the pushes that came are in (or
    // after five seconds without any).
    static void settle(Computer &c) {
        state::AccountLock lock(c.app->account->mutex);
        ASSERT_TRUE(commands::connect_if_needed(lock));
        auto &client = *c.inner().client;
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!client.peek_notices() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        auto synced = client.sync_all();
        ASSERT_TRUE(synced) << synced.error().message();
    }

    // The rooms each waiting key change names, by room id.
    static std::vector<std::vector<std::string>> notice_rooms(Computer &c) {
        std::lock_guard lock(c.app->account->mutex);
        auto notices = commands::key_change_notices(c.store());
        EXPECT_TRUE(notices) << notices.error();
        std::vector<std::vector<std::string>> out;
        for (const auto &n : notices.value_or(std::vector<commands::KeyChangeNotice>{})) {
            std::vector<std::string> ids;
            for (const auto &r : n.rooms)
                ids.push_back(r.id);
            std::ranges::sort(ids);
            out.push_back(std::move(ids));
        }
        return out;
    }

    static bool holds_text(Computer &c, const std::string &room, const std::string &text) {
        std::lock_guard lock(c.app->account->mutex);
        auto messages = c.store().messages(room);
        EXPECT_TRUE(messages) << messages.error().message();
        return messages && std::ranges::any_of(
                               *messages, [&](const store::Message &m) { return m.text == text; });
    }

    // A room `on` makes with Bob in it; fails the test when either step is refused.
    static std::string room_with_bob(Computer &on, const std::string &name) {
        std::lock_guard lock(on.app->account->mutex);
        auto made = on.inner().client->create_room(name);
        EXPECT_TRUE(made) << made.error().message();
        if (!made)
            return {};
        auto added = on.inner().client->add_person(*made, "bob.132");
        EXPECT_TRUE(added) << added.error().message();
        return *made;
    }

    std::unique_ptr<test_support::RelayProcess> relay;
    std::unique_ptr<Computer> a, b, bob;
    std::string ann, bob_person;
};

TEST_F(ResetCutoff, AStartOverCutsTheOldComputersOffAndBobSeesTheChangeInEverySharedRoom) {
    const std::string garden = room_with_bob(*a, "Garden");
    ASSERT_FALSE(garden.empty());
    std::string chat;
    settle(*bob);
    {
        std::lock_guard lock(a->app->account->mutex);
        auto opened = a->inner().client->open_private(bob_person, garden);
        ASSERT_TRUE(opened) << opened.error().message();
        chat = *opened;
    }
    settle(*bob);
    settle(*b);
    for (const auto &room : {garden, chat}) {
        std::lock_guard lock(bob->app->account->mutex);
        ASSERT_TRUE(
            bob->store().room_has_member(room, bob->identity().value_or("")).value_or(false))
            << room;
    }
    // Bob's first pass checked for resets already; the next hourly one is far away.
    ASSERT_EQ(notice_rooms(*bob), std::vector<std::vector<std::string>>{});

    // C signs in as Ann and starts over with the real command.
    auto c = computer_fixture::computer(relay->base());
    auto logged_in = computer_fixture::log_in(*c, "ann");
    ASSERT_TRUE(logged_in) << logged_in.error().text();
    c->inner().generated_half = "anns-attic-3c4d5e";
    auto started = commands::start_over(*c->app, c->keys.get());
    ASSERT_TRUE(started) << started.error().text();

    // A's connection was closed by the relay, and it cannot sign in again: its post stays here.
    {
        std::lock_guard lock(a->app->account->mutex);
        auto &client = *a->inner().client;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!client.is_dead() && std::chrono::steady_clock::now() < until) {
            client.drain_incoming();
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(client.is_dead()) << "the relay left A's connection open";
        auto posted = client.post_with_mentions(garden, "still me, from A", {});
        EXPECT_FALSE(posted) << "A's post went out after the reset";
        auto again = client.connect();
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message(),
                  "this device is not known to quendal: this computer was signed out of your "
                  "account");
    }
    // B's connection is gone too, before it could send anything.
    {
        std::lock_guard lock(b->app->account->mutex);
        auto &client = *b->inner().client;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!client.is_dead() && std::chrono::steady_clock::now() < until) {
            client.drain_incoming();
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(client.is_dead()) << "the relay left B's connection open";
        auto found = std::ranges::find_if(client.notices(), [](const net::Notice &n) {
            const auto *e = n.get<net::Notice::Error>();
            return e && e->message.find("this computer was signed out of your account") !=
                            std::string::npos;
        });
        EXPECT_NE(found, client.notices().end()) << "B was not told why it was cut off";
    }

    // Bob's next sync, without a restart, shows the change in both shared rooms.
    settle(*bob);
    std::vector<std::string> both = {garden, chat};
    std::ranges::sort(both);
    EXPECT_EQ(notice_rooms(*bob), std::vector<std::vector<std::string>>{both});
    EXPECT_FALSE(holds_text(*bob, garden, "still me, from A"));

    // After a restart and a sync, the change still stands in both rooms.
    bob->restart();
    settle(*bob);
    EXPECT_EQ(notice_rooms(*bob), std::vector<std::vector<std::string>>{both});
    EXPECT_FALSE(holds_text(*bob, garden, "still me, from A"));
}

// Bob's program is not running when Ann starts over: the pass after his restart finds the change.
TEST_F(ResetCutoff, ABobWhoWasAwayFindsTheChangeAtTheFirstPassAfterHisRestart) {
    const std::string garden = room_with_bob(*a, "Garden");
    ASSERT_FALSE(garden.empty());
    settle(*bob);
    bob->app.reset();

    auto c = computer_fixture::computer(relay->base());
    auto logged_in = computer_fixture::log_in(*c, "ann");
    ASSERT_TRUE(logged_in) << logged_in.error().text();
    c->inner().generated_half = "anns-attic-3c4d5e";
    auto started = commands::start_over(*c->app, c->keys.get());
    ASSERT_TRUE(started) << started.error().text();

    bob->restart();
    settle(*bob);
    EXPECT_EQ(notice_rooms(*bob), std::vector<std::vector<std::string>>{{garden}});
}

// After the start-over, C knows its own nickname, and a room C makes afterwards carries its name
// on C's screen and on Bob's.
TEST_F(ResetCutoff, TheNewComputerKnowsItsNicknameAndARoomMadeAfterwardsIsNamedOnBothSides) {
    auto c = computer_fixture::computer(relay->base());
    auto logged_in = computer_fixture::log_in(*c, "ann");
    ASSERT_TRUE(logged_in) << logged_in.error().text();
    c->inner().generated_half = "anns-attic-3c4d5e";
    auto started = commands::start_over(*c->app, c->keys.get());
    ASSERT_TRUE(started) << started.error().text();

    auto names = commands::own_names(*c->app->account, std::nullopt);
    ASSERT_TRUE(names) << names.error().text();
    EXPECT_EQ(nlohmann::json::parse(names->dump()).value("nickname", ""), "ann.131")
        << names->dump();

    const std::string attic = room_with_bob(*c, "Attic");
    ASSERT_FALSE(attic.empty());
    settle(*bob);
    for (Computer *on : {c.get(), bob.get()}) {
        std::lock_guard lock(on->app->account->mutex);
        auto label = commands::room_label(on->store(), attic);
        ASSERT_TRUE(label) << label.error();
        EXPECT_EQ(*label, "Attic") << (on == bob.get() ? "on Bob's computer" : "on C");
    }
}

// Bob accepts the new key: C is taken back into the garden, which has its name on C, and Bob
// still has it. C takes Ann's display name back from her record there and states it anew, so
// that Bob shows it also in the room C made before he accepted.
TEST_F(ResetCutoff, AfterBobAcceptsTheNewKeyTheOldRoomIsNamedOnC) {
    const std::string garden = room_with_bob(*a, "Garden");
    ASSERT_FALSE(garden.empty());
    settle(*bob);
    auto c = computer_fixture::computer(relay->base());
    auto logged_in = computer_fixture::log_in(*c, "ann");
    ASSERT_TRUE(logged_in) << logged_in.error().text();
    c->inner().generated_half = "anns-attic-3c4d5e";
    ASSERT_TRUE(commands::start_over(*c->app, c->keys.get()));
    const std::string attic = room_with_bob(*c, "Attic");
    ASSERT_FALSE(attic.empty());
    settle(*bob);
    std::string new_key;
    {
        std::lock_guard lock(bob->app->account->mutex);
        auto notices = commands::key_change_notices(bob->store());
        ASSERT_TRUE(notices && notices->size() == 1u);
        new_key = notices->front().new_key;
    }
    auto accepted = commands::accept_key_change(*bob->app->account, new_key);
    ASSERT_TRUE(accepted) << accepted.error().text();
    EXPECT_EQ(accepted->get<std::string>().find("could not"), std::string::npos)
        << accepted->dump();
    for (int i = 0; i < 3; ++i)
        settle(*c);
    for (Computer *on : {c.get(), bob.get()}) {
        std::lock_guard lock(on->app->account->mutex);
        EXPECT_TRUE(
            on->store().room_has_member(garden, c->identity().value_or("")).value_or(false));
        auto label = commands::room_label(on->store(), garden);
        ASSERT_TRUE(label) << label.error();
        EXPECT_EQ(*label, "Garden") << (on == bob.get() ? "on Bob's computer" : "on C");
    }
    auto names = commands::own_names(*c->app->account, std::nullopt);
    ASSERT_TRUE(names) << names.error().text();
    EXPECT_EQ(nlohmann::json::parse(names->dump()),
              nlohmann::json({{"displayName", "Ann"}, {"nickname", "ann.131"}}));
    EXPECT_EQ(computer_fixture::status(*c).value("name", ""), "Ann");
    settle(*bob);
    for (const auto &room : {garden, attic}) {
        std::lock_guard lock(bob->app->account->mutex);
        auto label = commands::person_label(bob->store(), room, ann);
        ASSERT_TRUE(label) << label.error();
        EXPECT_EQ(label->name, "Ann") << "on Bob's computer, in " << room;
    }
}

// A's post waits after the reset; its next sign-in is refused, the status says it was signed
// out, and removing this computer's copy leaves an empty store at the sign-in stage. Bob, still
// signed in, is refused that removal.
TEST_F(ResetCutoff, AnOldComputerKnowsItWasSignedOutAndRemovesItsCopy) {
    std::string garden;
    {
        std::lock_guard lock(a->app->account->mutex);
        auto made = a->inner().client->create_room("Garden");
        ASSERT_TRUE(made) << made.error().message();
        garden = *made;
    }
    auto refused = commands::remove_this_copy(*bob->app, bob->keys.get());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "this computer is still signed in to your account; nothing was removed");

    auto c = computer_fixture::computer(relay->base());
    auto logged_in = computer_fixture::log_in(*c, "ann");
    ASSERT_TRUE(logged_in) << logged_in.error().text();
    c->inner().generated_half = "anns-attic-3c4d5e";
    ASSERT_TRUE(commands::start_over(*c->app, c->keys.get()));

    std::string waiting;
    {
        state::AccountLock lock(a->app->account->mutex);
        auto &client = *a->inner().client;
        client.disconnect();
        a->inner().connected = false;
        auto queued = client.queue_post_with_mentions(garden, "after the reset", {});
        ASSERT_TRUE(queued) << queued.error().message();
        waiting = *queued;
        auto connected = commands::connect_if_needed(lock);
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error(),
                  "this device could not sign in: this device is not known to quendal: this "
                  "computer was signed out of your account");
        EXPECT_EQ(a->store().delivery(waiting).value(), std::optional<std::string>("waiting"));
    }
    EXPECT_EQ(computer_fixture::status(*a).value("signedOut", false), true)
        << computer_fixture::status(*a).dump();
    EXPECT_FALSE(computer_fixture::status(*bob).contains("signedOut"));

    desktop::clear_recorded_events();
    auto removed = commands::remove_this_copy(*a->app, a->keys.get());
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(computer_fixture::changed_events(), 1u);
    EXPECT_EQ(computer_fixture::status(*a),
              nlohmann::json({{"stage", "login"}, {"server", relay->base()}}));
    EXPECT_FALSE(a->inner().client);
    EXPECT_FALSE(std::filesystem::exists(a->dir.path() / "store.db"));
    a->restart();
    EXPECT_EQ(computer_fixture::status(*a)["stage"], "login");
}

} // namespace
#endif
