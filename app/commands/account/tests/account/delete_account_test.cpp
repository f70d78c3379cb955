// Deleting the account: a fresh browser sign-in on the stand-in relay, the rooms handed on to a
// second person B, the relay's deletion, and this computer's profile folder and Secret Service
// item afterwards.
#include "app/commands/account/delete_account.h"

#include "app/common/ui_error.h"
#include "app/testing/computer_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#ifdef QUENDAL_TEST_HOOKS
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using computer_fixture::changed_events;
using computer_fixture::Computer;
using computer_fixture::make_account;
using computer_fixture::status;

// Makes the parent folders as needed. A file that exists already is replaced by `text`, not merely
// given a new time.
void touch(const fs::path &file, const std::string &text = "x") {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// Names are matched whole: the store goes with its two SQLite side files, while store.db.bak stays
// although it begins the same way.
TEST(RemoveStoreFiles, RemovesTheStoreAndTheAccountsFoldersOnly) {
    test_support::TempDir dir;
    const fs::path p = dir.path();
    for (const char *f : {"store.db", "store.db-wal", "store.db-shm", "agents/0123456789ab.db",
                          "agent-runs/run-1/CLAUDE.md", "files/3f/kept.bin", "app.json",
                          "session.token", "store.db.bak"})
        touch(p / f);
    ASSERT_TRUE(commands::remove_store_files(p));
    for (const char *gone :
         {"store.db", "store.db-wal", "store.db-shm", "agents", "agent-runs", "files"})
        EXPECT_FALSE(fs::exists(p / gone)) << gone;
    for (const char *kept : {"app.json", "session.token", "store.db.bak"})
        EXPECT_TRUE(fs::exists(p / kept)) << kept;

    // Nothing left to remove is no failure.
    EXPECT_TRUE(commands::remove_store_files(p));
    // A profile folder that does not exist counts as already emptied.
    EXPECT_TRUE(commands::remove_store_files(p / "never-made"));
}

TEST(RemoveStoreFiles, TheFirstFailureEndsItWithItsName) {
    test_support::TempDir dir;
    const fs::path p = dir.path();
    touch(p / "store.db");
    // It takes the place of the side file, so the removal fails at the second name, after store.db
    // and before the folders.
    touch(p / "store.db-wal/inside"); // a folder with something in it is not a file to remove
    touch(p / "agents/a.db");
    auto removed = commands::remove_store_files(p);
    ASSERT_FALSE(removed);
    // Only the beginning is compared, as the rest is the system's own wording.
    EXPECT_TRUE(removed.error().starts_with("the file store.db-wal could not be removed: "))
        << removed.error();
    // What went before the failure stays removed and what comes after it is not touched: there is
    // no undoing, and a later call can go on from here.
    EXPECT_FALSE(fs::exists(p / "store.db"));
    EXPECT_TRUE(fs::exists(p / "agents/a.db"));
}

TEST(RemoveStoreFiles, AFolderThatCannotBeEmptiedIsNamed) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root removes folders it may not write";
    test_support::TempDir dir;
    const fs::path p = dir.path();
    touch(p / "agents/a.db");
    // Taking an entry out of a folder needs write permission on that folder, so with mode 0500 the
    // file inside keeps agent-runs from being emptied.
    touch(p / "agent-runs/locked/file");
    ::chmod((p / "agent-runs/locked").c_str(), 0500);
    // The result is kept and the mode is put back before the first ASSERT, which could otherwise
    // return and leave the TempDir a folder it cannot remove.
    auto removed = commands::remove_store_files(p);
    ::chmod((p / "agent-runs/locked").c_str(), 0700);
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().starts_with("the folder agent-runs could not be removed: "))
        << removed.error();
    EXPECT_FALSE(fs::exists(p / "agents"));
}

// Ann on computer `a` and Bob on computer `b` share one relay. The deletion runs on a thread of
// its own while the test plays her browser. Bob's connection serves for questions to the relay, so
// they can still be asked once Ann's account is gone.
class DeleteAccount : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(computer_fixture::secret_service(), "") << "the Secret Service did not start";
        browser = &app_test::TestBrowser::get();
        while (browser->next_url(0ms)) {
        }
        relay = sign_in_fixture::start_relay();
        ASSERT_NE(relay->port(), 0);
        base = relay->base();
        a = computer_fixture::computer(base);
        // "ann" is the subject she signs in as, "ann.101" the nickname others add her by.
        make_account(*a, "ann", "ann.101", "Ann");
        b = computer_fixture::computer(base);
        make_account(*b, "bob", "bob.102", "Bob");
        ann = person(*a);
        bob = person(*b);
        // Making the accounts emits events too; without this the tests' counts of "changed" would
        // not start at zero.
        desktop::clear_recorded_events();
    }

    static std::string person(Computer &c) {
        // The copy is made within this expression, because the identity it is taken from is a
        // temporary that ends with it.
        return std::string(commands::person_of(c.identity().value_or("")));
    }
    // The computer must hold a client: after a successful deletion there is none to refer to. No
    // lock is taken, so this is for moments when no command is at work on that computer.
    static net::Client &client(Computer &c) { return *c.inner().client; }

    // The delete_account command on a thread of its own, with the computer's key store.
    std::future<dispatcher::Result> delete_async(Computer &c, std::string provider = "google") {
        // `c` is captured by reference and must outlive the run, while the provider's name is
        // copied.
        return std::async(std::launch::async, [&c, provider] {
            return commands::delete_account(*c.app, provider, commands::desktop_opener(),
                                            computer_fixture::quick_times(), c.keys.get());
        });
    }
    // Plays the browser of the sign-in the command opened: `subject` signs in.
    void sign_in(const std::string &subject) {
        // Taking the address also shows that the command got as far as opening the browser.
        auto url = browser->next_url();
        ASSERT_TRUE(url) << "the browser was not opened";
        auto answer = app_test::sign_in_on_page(*url, subject, subject + "@example.com");
        EXPECT_TRUE(answer) << answer.error();
    }
    // A failed ASSERT in sign_in leaves only that function, so the command's answer is still
    // waited for and returned.
    dispatcher::Result delete_as(Computer &c, const std::string &subject) {
        auto done = delete_async(c);
        sign_in(subject);
        return done.get();
    }

    // A test request on B's connection; its "ok" value.
    ::json::Sorted relay_op(const std::string &op, ::json::Sorted body) {
        // The reply has two layers: the request itself can fail, or the relay can answer with an
        // error. Either one fails the test.
        auto reply = client(*b).request(op, std::move(body));
        EXPECT_TRUE(reply) << reply.error().message();
        if (!reply)
            return {};
        EXPECT_FALSE(reply->err) << *reply->err;
        return reply->ok_value;
    }
    // Counts requests from both computers since the relay started, so the tests note a count first
    // and compare the difference.
    std::uint64_t count(const std::string &op) {
        return relay_op("testCount", {{"op", op}}).get<std::uint64_t>();
    }
    std::string last_room(const std::string &op) {
        // No such request so far gives an empty string, which equals no room's id.
        auto last = relay_op("testLast", {{"op", op}});
        return last.is_object() ? last.value("room", "") : "";
    }
    // The next leave request (of `room` only, when given) is refused with `reason`.
    void refuse_leave(const std::string &reason, std::uint64_t times = 1,
                      const std::string &room = {}) {
        ::json::Sorted body{{"op", "leave"}, {"reply", {{"err", reason}}}, {"times", times}};
        // Without a room the next `times` leaves are refused whichever room they name. With one,
        // leaves of other rooms go through and do not use the refusal up.
        if (!room.empty())
            body["room"] = room;
        relay_op("testNext", body);
    }

    // Syncs the computer until the pushes that came are handled.
    void settle(Computer &c) {
        // Waits up to 5 seconds for a push to arrive, since syncing at once could come before it.
        // The sync runs even when none came, and the callers check what it brought.
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!client(c).peek_notices() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        auto synced = client(c).sync_all();
        ASSERT_TRUE(synced) << synced.error().message();
    }
    std::string make_room(Computer &owner, const std::string &name) {
        auto room = client(owner).create_room(name);
        EXPECT_TRUE(room) << room.error().message();
        return room.value_or("");
    }
    // `joiner` takes part only once its own store lists it as a member, so the check is made there
    // and not with the adder. Without this wait the next step could run before the Welcome is
    // handled.
    void add(Computer &adder, const std::string &room, Computer &joiner,
             const std::string &nickname) {
        auto added = client(adder).add_person(room, nickname);
        ASSERT_TRUE(added) << added.error().message();
        settle(joiner);
        auto holds = client(joiner).store().room_has_member(room, joiner.identity().value_or(""));
        ASSERT_TRUE(holds && *holds) << "the Welcome of " << room << " was not taken";
    }
    // A read error fails the test and gives an empty value, so callers check the result before
    // they look inside.
    std::optional<store::Roles> roles(Computer &c, const std::string &room) {
        auto r = client(c).store().roles(room);
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : std::optional<store::Roles>();
    }
    // Reads the computer's own record of having left, not the relay's view.
    bool left(Computer &c, const std::string &room) {
        auto r = client(c).store().room_left(room);
        EXPECT_TRUE(r) << r.error().message();
        return r.value_or(false);
    }
    // Whether the relay still has an account for `subject`: a sign-in on a new computer ends at
    // the sign-up when it has none.
    bool relay_knows(const std::string &subject) {
        // A computer made for this one question keeps the state of `a` and `b` as it is. Its
        // sign-in emits a "changed" event, so tests count their events before they ask, or clear
        // them afterwards.
        auto c = computer_fixture::computer(base);
        auto answer = computer_fixture::log_in(*c, subject);
        EXPECT_TRUE(answer) << answer.error().text();
        return !c->inner().pending_signup;
    }
    // An error of the key store fails the test, while an empty result means that it holds no key,
    // which is what a finished deletion should leave.
    std::optional<crypto::Secret> store_key(Computer &c) {
        auto key = c.keys->get();
        EXPECT_TRUE(key) << key.error();
        return key ? *key : std::optional<crypto::Secret>();
    }
    // Agents' stores and runs, and a kept file, as the profile holds them.
    void fill_profile(Computer &c) {
        auto key = store_key(c);
        ASSERT_TRUE(key);
        fs::create_directories(c.dir.path() / "agents");
        {
            // The inner block closes this store again before open_agent_clients opens the same
            // file below. It is made under the account's own store key, with which that call opens
            // it.
            auto agent =
                store::Store::open(c.dir.path() / "agents" / "0123456789ab.db", *key, false);
            ASSERT_TRUE(agent) << agent.error().message();
        }
        touch(c.dir.path() / "agent-runs" / "run-1" / "CLAUDE.md");
        touch(c.dir.path() / "files" / "kept.bin");
        auto agents = state::open_agent_clients(c.dir.path(), base, *key);
        ASSERT_EQ(agents.clients.size(), 1u);
        // The clients are put in place open, so a deletion has to deal with agent stores that are
        // in use and not just with files.
        c.inner().agent_clients = std::move(agents.clients);
    }

    app_test::TestBrowser *browser = nullptr;
    // Declared before the computers, so it is destroyed after them and their connections never
    // outlive it. The browser above is the process's own and is not freed here.
    std::unique_ptr<test_support::RelayProcess> relay;
    std::string base;
    std::unique_ptr<Computer> a, b;
    std::string ann, bob;
};

// Cancel while the deletion waits for the browser: the wait ends at once and nothing goes.
TEST_F(DeleteAccount, ACancelDuringTheSignInEndsTheWaitAndDeletesNothing) {
    const std::string r = make_room(*a, "Garden");
    // The key and the identity are noted beforehand, so the checks below can tell "unchanged" from
    // merely "present".
    const auto old_key = store_key(*a);
    const auto identity = a->identity();
    ASSERT_TRUE(identity && old_key);
    auto done = delete_async(*a);
    // The page is left unanswered, which keeps the command waiting for the sign-in when the Cancel
    // comes.
    ASSERT_TRUE(browser->next_url()) << "the browser was not opened";
    ASSERT_TRUE(commands::delete_account_cancel());
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the wait did not end";
    auto answer = done.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "the deletion was cancelled; nothing was deleted");
    // This comes before relay_knows, whose own sign-in would add an event.
    EXPECT_EQ(computer_fixture::changed_events(), 0u);
    EXPECT_EQ(a->identity(), identity);
    EXPECT_TRUE(client(*a).store().room_has_member(r, *identity).value_or(false));
    const auto key = store_key(*a);
    ASSERT_TRUE(key);
    EXPECT_TRUE(*key == *old_key);
    EXPECT_TRUE(relay_knows("ann"));
    // The next deletion is not cancelled by the earlier Cancel.
    auto again = delete_as(*a, "ann");
    ASSERT_TRUE(again) << again.error().text();
}

TEST_F(DeleteAccount, RoomsAreHandedOnThenTheAccountAndThisComputersDataGo) {
    // Three rooms for three cases: Ann owns Garden and has to pass it on, she is a plain member of
    // Kitchen and just leaves, and Attic she has left already.
    const std::string r = make_room(*a, "Garden");
    add(*a, r, *b, "bob.102");
    ASSERT_TRUE(client(*a).set_role(r, bob, true));
    const std::string s = make_room(*b, "Kitchen");
    add(*b, s, *a, "ann.101");
    const std::string t = make_room(*a, "Attic");
    ASSERT_TRUE(client(*a).leave_room(t));
    fill_profile(*a);
    // Made-up agent state, one entry of each kind, so the checks at the end can see each of them
    // emptied.
    a->inner().agents_signed_in = {"0123456789ab"};
    a->inner().agent_failures = {{"ba9876543210", "an agent could not sign in: x"}};
    a->inner().agent_retry = {{"ba9876543210", {{}, 1}}};
    ASSERT_TRUE(state::write_restore_unfinished(a->dir.path(), true));
    const auto old_key = store_key(*a);
    // Noted after the set-up, since making Bob an admin and leaving Attic are counted by the relay
    // as well.
    const auto leaves = count("leave"), roles_set = count("setRoles");

    auto answer = delete_as(*a, "ann");
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->dump(), R"({"skipped":[]})");
    EXPECT_EQ(changed_events(), 1u);

    // The relay: R passed to B, then A left R and S; nothing for T; the account is gone.
    EXPECT_EQ(count("setRoles"), roles_set + 1);
    EXPECT_EQ(last_room("setRoles"), r);
    // One leave each for Garden and Kitchen. With the last one being Kitchen's, Garden went first,
    // and Attic was not asked for again.
    EXPECT_EQ(count("leave"), leaves + 2);
    EXPECT_EQ(last_room("leave"), s);
    settle(*b);
    ASSERT_TRUE(roles(*b, r));
    EXPECT_EQ(roles(*b, r)->owner, bob);
    // The hand-over makes the old owner an admin: before it Ann was owner and Bob admin, after it
    // the two have changed places. Her leave does not rewrite this list in Bob's store.
    EXPECT_EQ(roles(*b, r)->admins, std::vector<std::string>{ann});
    auto devices = client(*b).person_devices("ann.101");
    ASSERT_FALSE(devices);
    EXPECT_NE(devices.error().message().find("ann.101 has no account on quendal"),
              std::string::npos)
        << devices.error().message();
    EXPECT_FALSE(relay_knows("ann"));

    // This computer: no store, no store key and no restore mark are left, the account's
    // folders are gone, and the sign-in screen comes without them.
    const fs::path p = a->dir.path();
    for (const char *gone :
         {"store.db", "store.db-wal", "store.db-shm", "agents", "agent-runs", "files"})
        EXPECT_FALSE(fs::exists(p / gone)) << gone;
    EXPECT_FALSE(a->inner().client);
    // The client is missing because the store was given up, not because an opening failed.
    EXPECT_FALSE(a->inner().store_failure);
    ASSERT_TRUE(old_key);
    EXPECT_FALSE(store_key(*a)) << "the store key is left in the key ring";
    {
        std::ifstream read(p / "app.json");
        // Parsing without exceptions turns a broken file into a discarded value, which fails the
        // comparison below with its text.
        auto settings = nlohmann::json::parse(read, nullptr, false);
        // The server's address is what remains, so the next sign-in goes to the same relay; other
        // settings do not carry over.
        EXPECT_EQ(settings, nlohmann::json({{"server", base}})) << settings.dump();
    }
    EXPECT_TRUE(a->inner().agent_clients.empty());
    EXPECT_TRUE(a->inner().agents_signed_in.empty());
    EXPECT_TRUE(a->inner().agent_failures.empty());
    EXPECT_TRUE(a->inner().agent_retry.empty());
    EXPECT_FALSE(a->inner().signed_in);
    EXPECT_FALSE(a->inner().connected);
    // A read error counts as "still marked" here and fails the check.
    EXPECT_FALSE(state::read_restore_unfinished(p).value_or(true));
    EXPECT_EQ(status(*a), nlohmann::json({{"stage", "login"}, {"server", base}}));

    // Signing in again makes a new store under a new key: the sign-up is offered.
    auto logged_in = computer_fixture::log_in(*a, "ann");
    ASSERT_TRUE(logged_in) << logged_in.error().text();
    ASSERT_TRUE(a->inner().client) << a->inner().store_failure.value_or("");
    // The relay no longer knows Ann, so the same login that used to find her account now leads to
    // a sign-up.
    EXPECT_TRUE(a->inner().pending_signup);
    EXPECT_FALSE(a->identity());
    EXPECT_TRUE(fs::exists(p / "store.db"));
    const auto new_key = store_key(*a);
    ASSERT_TRUE(new_key);
    EXPECT_TRUE(*new_key != *old_key);

    // The next run of the program opens that store with that key.
    a->restart();
    // A restart keeps nothing in memory, so a client here shows that store.db and the key in the
    // key ring belong together.
    ASSERT_TRUE(a->inner().client) << a->inner().store_failure.value_or("");
    EXPECT_FALSE(a->identity());
}

TEST_F(DeleteAccount, LeavesRefusedAsNotAMemberAreListedByName) {
    const std::string r = make_room(*a, "Garden");
    add(*a, r, *b, "bob.102");
    // A private chat opened from Garden has no name of its own, which gives the second way a room
    // is named in the answer.
    auto chat = client(*a).open_private(bob, r);
    ASSERT_TRUE(chat) << chat.error().message();
    settle(*b);
    // Two refusals, one for each of Ann's rooms.
    refuse_leave("not a member of this room", 2);
    const auto roles_set = count("setRoles");

    auto answer = delete_as(*a, "ann");
    ASSERT_TRUE(answer) << answer.error().text();
    // ordered_json keeps the order of insertion, so the dumps can be compared as text. An unnamed
    // room is shown by the first 8 characters of its id: 3f9a01c2d4e5 would read "Unnamed room
    // (3f9a01c2)".
    const nlohmann::ordered_json skipped = {
        {"skipped",
         {{{"room", "Garden"}, {"reason", "not a member of this room"}},
          {{"room", "Unnamed room (" + chat->substr(0, 8) + ")"},
           {"reason", "not a member of this room"}}}}};
    EXPECT_EQ(answer->dump(), skipped.dump());
    EXPECT_EQ(changed_events(), 1u);
    // Ownership of the group room went on before its leave was asked.
    EXPECT_EQ(count("setRoles"), roles_set + 1);
    // One hand-over for two rooms: the private chat is left without one.
    EXPECT_EQ(last_room("setRoles"), r);
    // "Not a member" already means what a leave is for, so it does not hold up the deletion.
    EXPECT_FALSE(relay_knows("ann"));
}

TEST_F(DeleteAccount, AnotherRefusedLeaveStopsBeforeTheDeletion) {
    const std::string r = make_room(*a, "Garden");
    add(*a, r, *b, "bob.102");
    const std::string s = make_room(*b, "Kitchen");
    add(*b, s, *a, "ann.101");
    // The refusal is bound to Kitchen, so Garden's leave before it succeeds and the command stops
    // halfway.
    refuse_leave("the relay is resting", 1, s);
    const auto leaves = count("leave");
    fill_profile(*a);

    auto answer = delete_as(*a, "ann");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "the room Kitchen could not be left: the relay is resting");
    EXPECT_EQ(changed_events(), 0u);
    // The refused request is counted too: Garden's leave went through and Kitchen's did not.
    EXPECT_EQ(count("leave"), leaves + 2);
    EXPECT_TRUE(left(*a, r));
    EXPECT_FALSE(left(*a, s));
    // A null request means that the relay was never asked to delete the account.
    EXPECT_EQ(sign_in_fixture::last_request(base, "/account/delete"), nullptr);
    EXPECT_TRUE(a->identity());
    // Local data go only after the relay has deleted the account, so a stop before that leaves the
    // agents' files and open clients in place.
    EXPECT_TRUE(fs::exists(a->dir.path() / "agents" / "0123456789ab.db"));
    EXPECT_EQ(a->inner().agent_clients.size(), 1u);
    EXPECT_TRUE(relay_knows("ann"));

    // Asked again, the room that was left is passed over and the rest goes on.
    auto again = delete_as(*a, "ann");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->dump(), R"({"skipped":[]})");
    // One leave more than before, Kitchen's, which succeeds now that the single refusal is used
    // up.
    EXPECT_EQ(count("leave"), leaves + 3);
    EXPECT_FALSE(relay_knows("ann"));
}

TEST_F(DeleteAccount, ARefusedHandOverStopsBeforeTheRoomIsLeft) {
    const std::string r = make_room(*a, "Garden");
    add(*a, r, *b, "bob.102");
    relay_op("testNext", {{"op", "setRoles"}, {"reply", {{"err", "the roles are frozen"}}}});
    const auto leaves = count("leave");

    auto answer = delete_as(*a, "ann");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(),
              "the room Garden could not be passed on: the roles are frozen");
    // No leave was sent, as the hand-over comes first. Otherwise the room could lose its owner
    // before it had a new one.
    EXPECT_EQ(count("leave"), leaves);
    EXPECT_FALSE(left(*a, r));
    ASSERT_TRUE(roles(*a, r));
    // The refusal changed nothing in Ann's own store either: she is still the owner there.
    EXPECT_EQ(roles(*a, r)->owner, ann);
    EXPECT_EQ(sign_in_fixture::last_request(base, "/account/delete"), nullptr);
    EXPECT_EQ(changed_events(), 0u);
}

TEST_F(DeleteAccount, ASignInOfAnotherOrNoAccountDeletesNothing) {
    const std::string r = make_room(*a, "Garden");
    add(*a, r, *b, "bob.102");
    // One subject has an account of its own and the other has none; both get the same answer.
    for (const std::string subject : {"bob", "nobody-yet"}) {
        // Taken anew in each round. "read" is counted as well, to show that the login is compared
        // with this account before the command syncs or touches a room.
        const auto reads = count("read"), leaves = count("leave"), roles_set = count("setRoles");
        auto answer = delete_as(*a, subject);
        ASSERT_FALSE(answer) << subject;
        EXPECT_EQ(answer.error().text(), "that login is for another account; nothing was deleted");
        EXPECT_EQ(count("read"), reads) << subject;
        EXPECT_EQ(count("leave"), leaves) << subject;
        EXPECT_EQ(count("setRoles"), roles_set) << subject;
    }
    EXPECT_EQ(sign_in_fixture::last_request(base, "/account/delete"), nullptr);
    EXPECT_FALSE(left(*a, r));
    EXPECT_TRUE(a->identity());
    EXPECT_EQ(changed_events(), 0u);
    EXPECT_TRUE(relay_knows("ann"));
    // Bob's account must survive too, though it was his login that the deletion was given.
    EXPECT_TRUE(relay_knows("bob"));
}

TEST_F(DeleteAccount, TheRelaysRefusalKeepsEverythingUnlessItSaysTheAccountWasDeleted) {
    fill_profile(*a);
    const auto old_key = store_key(*a);
    // Sets what the relay answers to a deletion request. `deleted` tells the client whether the
    // account is gone in spite of the refusal; a second call replaces the first setting.
    auto refuse = [&](const std::string &reason, bool deleted) {
        auto set = sign_in_fixture::post(base, "/test/account-delete-refusal",
                                         {{"reason", reason}, {"deleted", deleted}});
        ASSERT_EQ(set.status, 200) << set.body;
    };

    refuse("deletions are paused for upkeep", false);
    auto answer = delete_as(*a, "ann");
    ASSERT_FALSE(answer);
    // The text is built in three layers: the command's own sentence, the HTTP status, and the
    // relay's reason at the end.
    EXPECT_EQ(answer.error().text(), "your account was not deleted: the server refused: the "
                                     "server answered 403 Forbidden: deletions are paused for "
                                     "upkeep");
    EXPECT_EQ(changed_events(), 0u);
    EXPECT_TRUE(a->identity());
    EXPECT_TRUE(store_key(*a) == old_key);
    EXPECT_TRUE(fs::exists(a->dir.path() / "agents" / "0123456789ab.db"));
    EXPECT_TRUE(fs::exists(a->dir.path() / "files" / "kept.bin"));
    EXPECT_EQ(status(*a)["stage"], "ready");
    EXPECT_TRUE(relay_knows("ann"));
    // The deletion request carried the fresh sign-in's bearer session and an empty object.
    const auto asked = sign_in_fixture::last_request(base, "/account/delete");
    // A null here would mean that the command gave up before it asked the relay.
    ASSERT_TRUE(asked.is_object());
    EXPECT_EQ(asked["method"], "POST");
    EXPECT_EQ(asked["body"], "{}");
    EXPECT_EQ(asked["headers"]["quendal-protocol"], "1");
    EXPECT_TRUE(asked["headers"]["authorization"].get<std::string>().starts_with("Bearer "));

    // With the account gone on the relay there is nothing left to keep, so this refusal is taken
    // as success and the local data go as usual.
    refuse("the account was deleted already", true);
    desktop::clear_recorded_events(); // the look-up's login above emitted one
    answer = delete_as(*a, "ann");
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->dump(), R"({"skipped":[]})");
    EXPECT_EQ(changed_events(), 1u);
    EXPECT_FALSE(a->inner().client);
    EXPECT_FALSE(store_key(*a));
    EXPECT_FALSE(fs::exists(a->dir.path() / "agents"));
    EXPECT_EQ(status(*a)["stage"], "login");
    EXPECT_FALSE(relay_knows("ann"));
}

// What holds the account when it is marked, and the command's refusal then.
struct Hold {
    // Used in failure messages, to tell which case went wrong.
    const char *what;
    // `clear` undoes exactly what `mark` did. Both change the account's state directly, so the
    // caller holds the mutex whenever a command may be running.
    std::function<void(state::Inner &)> mark, clear;
    std::string text;
};

// Each entry sets one mark, so the refusal can come from that alone. The list is returned by
// value, which lets a test add cases of its own.
std::vector<Hold> holds() {
    return {
        {"an agent's run", [](state::Inner &i) { i.agents_running = {"0123456789ab"}; },
         [](state::Inner &i) { i.agents_running.clear(); },
         "an agent is answering right now; delete your account once it has finished"},
        {"an agent's sync", [](state::Inner &i) { i.agents_syncing = {"0123456789ab"}; },
         [](state::Inner &i) { i.agents_syncing.clear(); },
         "an agent is syncing; try again in a moment"},
        {"a backup", [](state::Inner &i) { i.backup_running = true; },
         [](state::Inner &i) { i.backup_running = false; },
         "a backup is running; try again in a moment"},
        {"a link", [](state::Inner &i) { i.linking = true; },
         [](state::Inner &i) { i.linking = false; },
         "this computer is already linking or starting over; wait for it to finish"},
    };
}

TEST_F(DeleteAccount, WhatHoldsTheAccountIsRefusedBeforeTheBrowserOpens) {
    // Provider names are matched with their case: "google" is known and "Google" is not.
    auto unknown = commands::delete_account(*a->app, "Google");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "unknown login provider: Google");
    for (const Hold &hold : holds()) {
        // No lock is needed, as the command runs on this same thread right after.
        hold.mark(a->inner());
        auto answer = commands::delete_account(*a->app, "google");
        // Cleared before the first ASSERT, so no mark is left for the next case.
        hold.clear(a->inner());
        ASSERT_FALSE(answer) << hold.what;
        EXPECT_EQ(answer.error().text(), hold.text);
    }
    auto kept = std::move(a->inner().client);
    // A moved-from optional still holds a value, so only the reset makes the account look as if it
    // had no store.
    a->inner().client.reset();
    a->inner().store_failure = "the local store could not be opened: broken";
    auto no_store = commands::delete_account(*a->app, "github");
    // The client goes back before the checks, so a failed one does not leave the fixture without
    // it.
    a->inner().client = std::move(kept);
    a->inner().store_failure.reset();
    ASSERT_FALSE(no_store);
    EXPECT_EQ(no_store.error().text(), "the local store could not be opened: broken");
    // One wait of half a second covers all the calls above: had one of them opened the browser,
    // its address would be here.
    EXPECT_FALSE(browser->next_url(500ms));
    EXPECT_EQ(changed_events(), 0u);
}

TEST_F(DeleteAccount, WhatTookTheAccountDuringTheSignInIsRefusedAfterIt) {
    const std::string r = make_room(*a, "Garden");
    add(*a, r, *b, "bob.102");
    fill_profile(*a);
    const auto old_key = store_key(*a);
    auto cases = holds();
    // A link or start-over that took the store out meanwhile.
    std::optional<net::Client> taken;
    // The client is parked in `taken` while the command runs and moved back afterwards, so the
    // later checks on Ann's store still have it. Here too the reset after the move is what empties
    // the optional.
    cases.push_back({"the store taken out",
                     [&](state::Inner &i) {
                         taken = std::move(i.client);
                         i.client.reset();
                     },
                     [&](state::Inner &i) {
                         i.client = std::move(taken);
                         taken.reset();
                     },
                     "the local store is not open"});
    // Noted once for all five cases, so the checks at the end cover them together. They are read
    // over Bob's connection and do not need Ann's client.
    const auto reads = count("read"), leaves = count("leave"), roles_set = count("setRoles");
    for (const Hold &hold : cases) {
        auto done = delete_async(*a);
        // Once the address is here the command has passed its first check for holds. Marking
        // earlier would test that check again and not the one after the sign-in.
        auto url = browser->next_url();
        ASSERT_TRUE(url) << hold.what;
        {
            // As the agent step or a backup would, while the person is in the browser.
            std::lock_guard lock(a->app->account->mutex);
            hold.mark(a->inner());
        }
        // The right person signs in, so the refusal can only come from the hold.
        auto page = app_test::sign_in_on_page(*url, "ann", "ann@example.com");
        EXPECT_TRUE(page) << page.error();
        // The answer is awaited before the mark is cleared; otherwise the hold could be gone when
        // the command looks again.
        auto answer = done.get();
        {
            std::lock_guard lock(a->app->account->mutex);
            hold.clear(a->inner());
        }
        ASSERT_FALSE(answer) << hold.what;
        EXPECT_EQ(answer.error().text(), hold.text) << hold.what;
    }
    // Even the reads have not grown: the second check comes before the command syncs or turns to
    // the rooms.
    EXPECT_EQ(count("read"), reads);
    EXPECT_EQ(count("leave"), leaves);
    EXPECT_EQ(count("setRoles"), roles_set);
    EXPECT_EQ(sign_in_fixture::last_request(base, "/account/delete"), nullptr);
    EXPECT_FALSE(left(*a, r));
    EXPECT_TRUE(a->identity());
    EXPECT_TRUE(store_key(*a) == old_key);
    // The agents' stores were not closed either, so the program can go on with them after a
    // refusal.
    EXPECT_EQ(a->inner().agent_clients.size(), 1u);
    for (const char *kept :
         {"agents/0123456789ab.db", "agent-runs/run-1/CLAUDE.md", "files/kept.bin"})
        EXPECT_TRUE(fs::exists(a->dir.path() / kept)) << kept;
    EXPECT_EQ(changed_events(), 0u);
}

} // namespace
#endif
