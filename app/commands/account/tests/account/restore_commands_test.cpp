// Restoring a fresh computer B from the folder backup of Ann's computer A: A shares a room with
// Bob and has a room it left, and its backup writer wrote into the personal Dropbox folder of a
// temporary HOME; B holds the pending link of a real browser sign-in of Ann on the stand-in
// relay. The picker is answered by the folder dialog's test answers.
#include "app/commands/account/restore_commands.h"

#include "app/commands/account/backup_commands.h"
#include "app/commands/account/own_names.h"
#include "app/commands/account/start_over.h"
#include "app/common/runtime.h"
#include "app/common/ui_error.h"
#include "app/shell/backup_steps.h"
#include "app/state/device.h"
#include "app/testing/computer_fixture.h"
#include "app/testing/gated_clock.h"
#include "core/backup/restore.h"
#include "core/backup/writing.h"
#include "core/files/keep.h"
#include "core/records/json.h"
#include "desktop/app.h"
#include "desktop/dialogs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#ifdef QUENDAL_TEST_HOOKS
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using computer_fixture::changed_events;
using computer_fixture::Computer;

// Flattens a command's result into one string, so a refusal can be checked with a single
// comparison. A success gets the prefix "answer ", so it cannot equal an expected refusal text,
// and the failure output shows what came back instead.
std::string restore_text_of(const dispatcher::Result &r) {
    return r ? "answer " + r->dump() : r.error().text();
}

// The recovery key as a person might type it: lower case, groups split by spaces.
std::string typed_loosely(std::string key) {
    // A key with the groups ABCD-EFGH becomes " abcd efgh " by the end.
    std::ranges::replace(key, '-', ' ');
    // std::tolower is undefined for a negative char, hence the detour through unsigned char.
    for (char &c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The blanks at both ends make the restore cope with stray space around the key, not just
    // between its groups.
    return " " + key + " ";
}

// Prepares what the tests restore from: A owns the garden, which Bob shares, and has left Bob's
// room. Computer B is not built here, because several tests must write or change the backup before
// B signs in; each test makes its own with signed_in_b.
class Restoring : public ::testing::Test {
protected:
    // Runs f on the computer's inner state while holding its account lock. The plain auto return
    // type drops references, so the caller gets a copy that stays usable after the lock is
    // released. An ASSERT inside f leaves only f; the test body goes on after it.
    template <class F> auto with(Computer &c, F f) {
        std::lock_guard lock(c.app->account->mutex);
        return f(c.inner());
    }
    void SetUp() override {
        // Saved ahead of the first ASSERT, because TearDown also runs when SetUp stops early and
        // it removes HOME in either case. A variable that was not set is not recorded, and so
        // stays unset afterwards.
        for (const char *name : {"HOME", "APPDATA", "LOCALAPPDATA"})
            if (const char *v = std::getenv(name))
                saved.emplace_back(name, v);
        // A missing Secret Service fails these tests rather than skipping them.
        ASSERT_EQ(computer_fixture::secret_service(), "") << "the Secret Service did not start";
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("APPDATA");
        ::unsetenv("LOCALAPPDATA");
        dropbox = folders.path() / "Dropbox";
        fs::create_directories(dropbox);
        // Only a "personal" entry is written. RefusalsChangeNothing relies on there being no
        // "business" one to get "that Dropbox folder is gone".
        write_info(::json::write(::json::Sorted{{"personal", {{"path", dropbox.string()}}}}));

        // Empties the queue of opened addresses without waiting, so that a leftover from an
        // earlier test in this process is not taken for a sign-in of this one.
        auto &browser = app_test::TestBrowser::get();
        while (browser.next_url(0ms)) {
        }
        relay = sign_in_fixture::start_relay();
        ASSERT_NE(relay->port(), 0);
        base = relay->base();
        a = computer_fixture::computer(base);
        computer_fixture::make_account(*a, "ann", "ann.101", "Ann");
        bob = computer_fixture::computer(base);
        computer_fixture::make_account(*bob, "bob", "bob.102", "Bob");
        ann = std::string(commands::person_of(a->identity().value_or("")));
        // An identity is the person, a slash and the device's half. signed_in_b sets this same
        // half, so this is the identity B must have after a restore.
        me = ann + "/anns-laptop-0a1b2c";

        // Two rooms end up in A's history: the garden, still shared with Bob, and the one A leaves
        // below. The rejoin counts and the "holds" numbers in the tests come from these two.
        garden = make_room(*a, "Garden");
        add(*a, garden, *bob, "bob.102");
        post(*a, garden, "before the backup");
        old = make_room(*bob, "Old");
        add(*bob, old, *a, "ann.101");
        with(*a, [&](state::Inner &i) {
            auto left = i.client->leave_room(old);
            ASSERT_TRUE(left) << left.error().message();
        });
    }
    void TearDown() override {
        ::unsetenv("HOME");
        // Only what SetUp recorded is put back; HOME was removed first, so it does not keep
        // pointing into the temporary folder when it had no value before.
        for (const auto &[name, value] : saved)
            ::setenv(name.c_str(), value.c_str(), 1);
    }

    // Replaces the whole info.json. The folder is created each time because some tests delete
    // .dropbox and write it again later.
    void write_info(const std::string &text) {
        fs::create_directories(home.path() / ".dropbox");
        std::ofstream(home.path() / ".dropbox" / "info.json", std::ios::trunc) << text;
    }

    // Gives the client without taking the account lock and expects that there is one. make_room,
    // settle, add and post build on it, so they suit a computer no other thread is working on;
    // once a test has started the change loop on a computer, it reaches that computer through
    // with.
    static net::Client &client(Computer &c) { return *c.inner().client; }

    std::string make_room(Computer &owner, const std::string &name) {
        auto room = client(owner).create_room(name);
        EXPECT_TRUE(room) << room.error().message();
        return room.value_or("");
    }
    void settle(Computer &c) {
        // Waits up to five seconds for something to arrive and then syncs either way. Running out
        // of time is not a failure here: a computer to which nothing was sent still gets its pass.
        const auto until = Clock::now() + 5s;
        while (!client(c).peek_notices() && Clock::now() < until)
            std::this_thread::sleep_for(20ms);
        auto synced = client(c).sync_all();
        ASSERT_TRUE(synced) << synced.error().message();
    }
    // Adds the joiner and then syncs it, since the adder's call alone does not put the room into
    // the joiner's store. The membership check reads the joiner's own store, so a test that goes
    // on from here can post and expect delivery.
    void add(Computer &adder, const std::string &room, Computer &joiner,
             const std::string &nickname) {
        auto added = client(adder).add_person(room, nickname);
        ASSERT_TRUE(added) << added.error().message();
        settle(joiner);
        auto holds = client(joiner).store().room_has_member(room, joiner.identity().value_or(""));
        ASSERT_TRUE(holds && *holds) << "the Welcome of " << room << " was not taken";
    }
    void post(Computer &c, const std::string &room, const std::string &text) {
        auto posted = client(c).post_with_mentions(room, text, {});
        ASSERT_TRUE(posted) << posted.error().message();
    }
    // Gives the message texts in the order the store returns them. A failed read marks the test as
    // failed and gives an empty list; ASSERT cannot be used because the lambda returns a value.
    std::vector<std::string> texts(Computer &c, const std::string &room) {
        return with(c, [&](state::Inner &i) {
            std::vector<std::string> out;
            auto messages = i.client->store().messages(room);
            EXPECT_TRUE(messages) << messages.error().message();
            for (const auto &m : messages.value_or(std::vector<store::Message>{}))
                out.push_back(m.text);
            return out;
        });
    }
    static bool has(const std::vector<std::string> &all, const std::string &text) {
        return std::ranges::find(all, text) != all.end();
    }

    // A turns its backup on into the Dropbox folder and writes it; gives the recovery key.
    std::string back_up_a() {
        // Turning the backup on makes the folder and the key, and write_backup then puts the
        // history into it; without the second step a restore is refused. folder_name is set on the
        // way, and restore uses it as its default name. On failure the key is empty, which is why
        // callers check it before going on.
        return with(*a, [&](state::Inner &i) {
            auto on = backup_folder::turn_folder_backup_on(i.client->store(), dropbox, 1000);
            EXPECT_TRUE(on && on->recovery_key) << (on ? "no key" : on.error().message());
            if (!on || !on->recovery_key)
                return std::string();
            folder_name = on->folder_name;
            auto run = backup_folder::write_backup(i.client->store(), 2000);
            EXPECT_TRUE(run) << run.error().message();
            return *on->recovery_key;
        });
    }
    // A fresh computer with the pending link of Ann's browser sign-in.
    std::unique_ptr<Computer> signed_in_b() {
        auto c = computer_fixture::computer(base);
        auto logged_in = computer_fixture::log_in(*c, "ann");
        EXPECT_TRUE(logged_in) << logged_in.error().text();
        EXPECT_TRUE(c->inner().pending_link) << "the sign-in left no pending link";
        // Fixes the device half, so the identity the restore makes is the known one in me.
        c->inner().generated_half = "anns-laptop-0a1b2c";
        // Drops the events of the sign-in itself, so changed_events counts only what the test
        // causes afterwards.
        desktop::clear_recorded_events();
        return c;
    }
    dispatcher::Result restore(Computer &c, const std::string &key,
                               const std::string &place = "dropbox:personal",
                               std::optional<std::string> name = std::nullopt) {
        // folder_name is read at the time of the call, which a default argument could not do with
        // a member. An explicit empty name is still a value and is passed on as it is, as the
        // "empty" refusal case needs.
        return commands::restore_from_backup(*c.app, key, place, name.value_or(folder_name),
                                             c.keys.get());
    }
    // A relay request on Bob's connection, under his lock; its "ok" value.
    ::json::Sorted relay_op(const std::string &op, ::json::Sorted body) {
        // Bob's connection is used because he stays signed in through every test, while B has no
        // usable connection until its restore is done. A request that fails and a reply that
        // carries an error are told apart: the first gives null, the second still fails the test.
        return with(*bob, [&](state::Inner &i) {
            auto reply = i.client->request(op, std::move(body));
            EXPECT_TRUE(reply) << reply.error().message();
            if (!reply)
                return ::json::Sorted();
            EXPECT_FALSE(reply->err) << *reply->err;
            return reply->ok_value;
        });
    }
    // The relay's running total for one operation. Tests read it before and after a step and
    // compare the difference, so earlier requests do not matter.
    std::uint64_t count(const std::string &op) {
        return relay_op("testCount", {{"op", op}}).get<std::uint64_t>();
    }
    // Three outcomes matter: no mark, true and false. The tests expect no mark after success, so a
    // finished restore has to remove the setting; writing false would fail them. An unreadable
    // settings file also gives no value, but fails the test as well.
    std::optional<bool> restore_unfinished(Computer &c) {
        auto settings = state::read_settings(c.dir.path());
        EXPECT_TRUE(settings) << settings.error();
        if (!settings || !settings->contains("restoreUnfinished"))
            return std::nullopt;
        return (*settings)["restoreUnfinished"].get<bool>();
    }

    std::vector<std::pair<std::string, std::string>> saved;
    test_support::TempDir home, folders;
    fs::path dropbox;
    // Declared before the computers and after the temporary folders: members are destroyed in
    // reverse order, so A and Bob go first, then the relay, then the folders they wrote into.
    std::unique_ptr<test_support::RelayProcess> relay;
    std::string base, ann, me, garden, old, folder_name;
    std::unique_ptr<Computer> a, bob;
};

// Follows one restore to its end: the answer, the state it leaves on B, the packages published at
// the relay, the history and own names, and finally the return into the garden, where a new
// message from Bob must arrive. A second restore must then be refused, since the first used up the
// pending link.
TEST_F(Restoring, TheRightKeyTypedLooselyRestoresPublishesRejoinsAndTheRoomGoesOn) {
    const std::string key = back_up_a();
    ASSERT_FALSE(key.empty());
    auto b = signed_in_b();
    // Read before the restore, so the difference is the restore's own requests. Two are expected:
    // one for the garden and one for the room A left.
    const std::uint64_t rejoins_before = count("rejoin");

    auto answer = restore(*b, typed_loosely(key));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_TRUE(answer->is_null());

    // The unfinished mark must be gone altogether, not merely false.
    EXPECT_EQ(restore_unfinished(*b), std::nullopt);
    EXPECT_EQ(changed_events(), 1u);
    EXPECT_EQ(computer_fixture::status(*b)["stage"], "ready");
    // The history holds no left or deleted marks; every room it names is asked for.
    EXPECT_EQ(count("rejoin") - rejoins_before, 2u);
    with(*b, [&](state::Inner &i) {
        EXPECT_FALSE(i.pending_link);
        EXPECT_FALSE(i.linking);
        EXPECT_TRUE(i.signed_in);
        EXPECT_TRUE(i.connected);
        ASSERT_TRUE(i.client);
        EXPECT_FALSE(i.client->is_dead());
        // The backup folder stays noted here until the change loop's files step has run and
        // cleared it. No loop runs on B in this test, so it is still set.
        EXPECT_EQ(i.restore_files_from, (dropbox / "quendal-backup" / folder_name).string());
        EXPECT_TRUE(i.client->take_error_notices().empty());
        // Asks the relay over B's own connection what it holds for this identity, which shows that
        // B's packages were published under the identity made by the restore.
        auto packages = i.client->request("keyPackages", {{"identity", me}});
        ASSERT_TRUE(packages) << packages.error().message();
        EXPECT_EQ(packages->ok_value.dump(), R"({"lastResort":true,"singleUse":7})");
    });
    EXPECT_EQ(b->identity().value_or(""), me);
    EXPECT_TRUE(has(texts(*b, garden), "before the backup")) << "A's history came back";
    // The own names are back with the first sync.
    with(*b, [](state::Inner &i) { ASSERT_TRUE(i.client->sync_all()); });
    auto names = commands::own_names(*b->app->account, std::nullopt);
    ASSERT_TRUE(names) << names.error().text();
    EXPECT_EQ(names->dump(), R"({"displayName":"Ann","nickname":"ann.101"})");

    // The room's devices take B back in; then Bob's next message reaches B.
    const auto until = Clock::now() + 30s;
    // B's own view of its membership. A failed read counts as "not yet", so the loop below simply
    // tries again.
    auto member = [&] {
        auto held = with(*b, [&](state::Inner &i) {
            return i.client->store().room_has_member(garden, me).value_or(false);
        });
        return held;
    };
    bool in = false;
    while (!in && Clock::now() < until) {
        // No change loop runs on these computers, so the test has to drive all three: the devices
        // already in the room must take B in, and B must then receive the result. A failed pass is
        // ignored because the next round repeats it.
        for (Computer *c : {a.get(), bob.get(), b.get()})
            with(*c, [](state::Inner &i) { (void)i.client->sync_all(); });
        // Both sides have to agree: B's store says it is a member, and the relay lists the
        // identity exactly once. A count of two would mean that the rejoin left a second entry,
        // and it does not pass.
        auto members = relay_op("testRoom", {{"room", garden}});
        in = member() && members.is_object() && members.contains("members") &&
             std::ranges::count(members["members"], ::json::Sorted(me)) == 1;
        if (!in)
            std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(in) << "B was not taken back into the room";
    post(*bob, garden, "after the restore");
    // Uses the same thirty-second limit as the loop above, so both waits together have to fit into
    // it.
    while (!has(texts(*b, garden), "after the restore") && Clock::now() < until) {
        with(*b, [](state::Inner &i) { (void)i.client->sync_all(); });
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(has(texts(*b, garden), "after the restore"));

    // Restored: no pending link is left to restore with.
    EXPECT_EQ(restore_text_of(restore(*b, key)),
              "no login is waiting to be restored; log in first");
}

// The change loop of a computer as the program wires its backup steps, on the test's clock
// (starting at the real time); it outlives the test asleep in its gate.
app_test::GatedClock *restore_start_loop(Computer &c) {
    // The gate and the pool are deliberately never deleted, because the loop still waits on them
    // when the test has ended.
    auto *gate = new app_test::GatedClock(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count(),
                                          0x80);
    auto *pool = new runtime::Pool();
    change_loop::Options o;
    o.clock = gate->clock();
    lib::set_backup_steps(o.steps);
    // The Computer goes on owning the state through c.app. The empty deleter keeps the loop's
    // reference from deleting it a second time.
    std::shared_ptr<state::AppState> shared(c.app.get(), [](state::AppState *) {});
    change_loop::spawn_change_loop(shared, c.dir.path(), *pool, std::move(o));
    EXPECT_TRUE(gate->run(0));
    return gate;
}

// Turning the backup on is enough: the change loop writes the history at once, and a new
// computer restores the rooms, the messages and the kept files from it without "Back up now".
// The status says what the backup holds, and warns until it holds the history.
TEST_F(Restoring, TurningOnAloneBacksUpTheHistoryRoomsAndKeptFilesForANewComputer) {
    // A posts a file into the garden; it is uploaded and kept on A.
    std::string posted;
    // Posting is two steps here because no loop runs on A yet: the post is queued, then its file
    // is uploaded by hand. The file must end up as kept, since the backup is expected to hold one
    // kept file below.
    with(*a, [&](state::Inner &i) {
        auto id = i.client->queue_post_with_files(
            garden, "the plan", {{"plan.txt", "text/plain", net::Bytes(3000, 'p')}}, {});
        ASSERT_TRUE(id) << id.error().message();
        posted = *id;
        net::SyncReport report;
        auto sent = i.client->send_waiting_uploads(garden, report);
        ASSERT_TRUE(sent) << sent.error().message();
        auto keeping = i.client->store().file_keeping();
        ASSERT_TRUE(keeping) << keeping.error().message();
        ASSERT_EQ(keeping->size(), 1u);
        ASSERT_EQ(keeping->front().keeping.kind, store::KeepState::Kind::Kept)
            << "the posted file is kept on A";
        i.own_device_count = 1;
    });
    // An ASSERT in the lambda leaves only the lambda, so the id is checked again here to stop the
    // test when queueing failed.
    ASSERT_FALSE(posted.empty());

    // The command takes the bare name "personal", while the restore calls the same place
    // "dropbox:personal".
    auto on = commands::backup_turn_on(*a->app, "personal");
    ASSERT_TRUE(on) << on.error().text();
    const std::string key = (*on)["key"].get<std::string>();
    auto before = commands::backup_status(*a->app);
    ASSERT_TRUE(before) << before.error().text();
    EXPECT_EQ((*before)["on"], true);
    // Until history is written, "holds" is missing rather than filled with zeros.
    EXPECT_FALSE(before->contains("holds")) << before->dump();
    EXPECT_EQ((*before)["warning"], true) << "nothing is backed up yet";

    auto *gate = restore_start_loop(*a);
    const fs::path folder = with(*a, [](state::Inner &i) {
        return backup_folder::backup_dir(i.client->store()).value().value();
    });
    // This test does not go through back_up_a, so it has to set the name that restore uses by
    // default.
    folder_name = folder.filename().string();
    // Lets the loop go one pass at a time and stops as soon as the first piece exists, after five
    // passes at most. Nothing here calls write_backup, so the piece can only come from the loop.
    for (int pass = 0; pass < 5 && !fs::exists(folder / "pieces" / "00000001"); ++pass)
        ASSERT_TRUE(gate->run(1));
    ASSERT_TRUE(fs::exists(folder / "pieces" / "00000001")) << "the loop wrote no history";
    auto after = commands::backup_status(*a->app);
    ASSERT_TRUE(after) << after.error().text();
    ASSERT_TRUE(after->contains("holds")) << after->dump();
    // Taken from A's store instead of being written as a number. Only the garden is counted, so
    // the room A left adds to "rooms" but nothing to "messages".
    const auto messages = with(
        *a, [&](state::Inner &i) { return i.client->store().messages(garden).value().size(); });
    EXPECT_EQ((*after)["holds"]["messages"], messages);
    EXPECT_EQ((*after)["holds"]["rooms"], 2) << "the garden and the room A left";
    EXPECT_EQ((*after)["holds"]["files"], 1);
    EXPECT_EQ((*after)["warning"], false);

    auto b = signed_in_b();
    auto restored = restore(*b, key);
    ASSERT_TRUE(restored) << restored.error().text();
    EXPECT_TRUE(has(texts(*b, garden), "before the backup"));
    EXPECT_TRUE(has(texts(*b, garden), "the plan"));
    // One pass of B's own loop is enough to bring the kept file back and to clear the noted backup
    // folder.
    auto *b_gate = restore_start_loop(*b);
    ASSERT_TRUE(b_gate->run(1));
    with(*b, [&](state::Inner &i) {
        EXPECT_FALSE(i.restore_files_from) << "the files step ran";
        auto keeping = i.client->store().file_keeping();
        ASSERT_TRUE(keeping) << keeping.error().message();
        ASSERT_EQ(keeping->size(), 1u);
        EXPECT_EQ(keeping->front().keeping.kind, store::KeepState::Kind::Kept)
            << "the kept file came back";
        // The record alone does not prove that the file came back, so its path is looked up and
        // the file itself must exist.
        auto path = keep::kept_path(i.client->store(), garden, keeping->front().file.ref);
        ASSERT_TRUE(path);
        EXPECT_TRUE(fs::is_regular_file(*path));
    });
}

// A backup turned on but never written is refused before the restore changes anything.
TEST_F(Restoring, ABackupWithoutHistoryIsRefusedBeforeAnythingChanges) {
    std::string key;
    // back_up_a is not used because it also writes the history, and this test needs the state
    // between the two steps.
    with(*a, [&](state::Inner &i) {
        auto on = backup_folder::turn_folder_backup_on(i.client->store(), dropbox, 1000);
        ASSERT_TRUE(on && on->recovery_key) << (on ? "no key" : on.error().message());
        key = *on->recovery_key;
        folder_name = on->folder_name;
    });
    auto b = signed_in_b();
    EXPECT_EQ(restore_text_of(restore(*b, key)),
              "this backup holds no history yet: it was turned on, but no backup was written "
              "into it; nothing was restored");
    // This refusal comes before an identity is made, unlike that of a wrong key, which leaves both
    // an identity and the unfinished mark.
    EXPECT_EQ(b->identity(), std::nullopt) << "no identity was made";
    EXPECT_EQ(restore_unfinished(*b), std::nullopt);
    with(*b, [](state::Inner &i) {
        // The pending link has to survive and the linking flag has to be cleared, or the second
        // restore below would be refused for want of a login or as already running.
        EXPECT_TRUE(i.pending_link);
        EXPECT_FALSE(i.linking);
        EXPECT_TRUE(i.client);
    });
    // Once written, the same backup restores.
    with(*a, [&](state::Inner &i) {
        auto run = backup_folder::write_backup(i.client->store(), 2000);
        ASSERT_TRUE(run) << run.error().message();
    });
    auto finished = restore(*b, key);
    ASSERT_TRUE(finished) << finished.error().text();
    EXPECT_TRUE(has(texts(*b, garden), "before the backup"));
}

// An account in no room backs up and restores onto a new computer: its own names are there
// after the first sync, and a room made then has its name on both sides.
TEST_F(Restoring, AnAccountInNoRoomRestoresWithItsNamesAndNamesItsNextRoom) {
    // signed_in_b signs in as Ann, so the steps are spelled out here for another person. With no
    // room there is no member record to take the names from, which is the point of the test.
    auto cat = computer_fixture::computer(base);
    computer_fixture::make_account(*cat, "cat", "cat.103", "Cat");
    std::string key;
    with(*cat, [&](state::Inner &i) {
        auto on = backup_folder::turn_folder_backup_on(i.client->store(), dropbox, 1000);
        ASSERT_TRUE(on && on->recovery_key) << (on ? "no key" : on.error().message());
        key = *on->recovery_key;
        folder_name = on->folder_name;
        auto run = backup_folder::write_backup(i.client->store(), 2000);
        ASSERT_TRUE(run) << run.error().message();
    });
    auto c = computer_fixture::computer(base);
    auto logged_in = computer_fixture::log_in(*c, "cat");
    ASSERT_TRUE(logged_in) << logged_in.error().text();
    ASSERT_TRUE(c->inner().pending_link);
    c->inner().generated_half = "cats-attic-1a2b3c";
    auto restored = restore(*c, key);
    ASSERT_TRUE(restored) << restored.error().text();
    settle(*c);
    auto names = commands::own_names(*c->app->account, std::nullopt);
    ASSERT_TRUE(names) << names.error().text();
    EXPECT_EQ(names->dump(), R"({"displayName":"Cat","nickname":"cat.103"})");
    EXPECT_EQ(computer_fixture::status(*c).value("name", ""), "Cat");

    // The room is made on the restored computer, so its label and the display name on Bob's side
    // can only come from what that computer sent after the restore.
    const std::string shed = make_room(*c, "Shed");
    add(*c, shed, *bob, "bob.102");
    const std::string cat_person = std::string(commands::person_of(c->identity().value_or("")));
    for (Computer *on : {c.get(), bob.get()}) {
        std::lock_guard lock(on->app->account->mutex);
        auto label = commands::room_label(on->store(), shed);
        ASSERT_TRUE(label) << label.error();
        EXPECT_EQ(*label, "Shed");
        auto person = commands::person_label(on->store(), shed, cat_person);
        ASSERT_TRUE(person) << person.error();
        EXPECT_EQ(person->name, "Cat") << (on == bob.get() ? "on Bob's computer" : "on C");
    }
}

// The other key is well formed, so it passes the check of its shape and fails only against the
// backup itself. By then the identity and the unfinished mark are already written, and the next
// attempt has to go on from them instead of starting afresh.
TEST_F(Restoring, AWrongKeyLeavesTheIdentityAndTheUnfinishedMarkAndTheRightOneFinishes) {
    const std::string key = back_up_a();
    ASSERT_FALSE(key.empty());
    auto b = signed_in_b();
    auto other = backup::RecoveryKey::make();
    ASSERT_TRUE(other);

    EXPECT_EQ(restore_text_of(restore(*b, other->to_text())),
              "this recovery key does not open this backup");
    EXPECT_EQ(b->identity().value_or(""), me) << "the identity was made and stays";
    EXPECT_EQ(restore_unfinished(*b), true);
    with(*b, [](state::Inner &i) {
        EXPECT_TRUE(i.pending_link);
        EXPECT_FALSE(i.linking);
        EXPECT_FALSE(i.signed_in);
        EXPECT_FALSE(i.connected);
        EXPECT_FALSE(i.restore_files_from);
        ASSERT_TRUE(i.client) << i.store_failure.value_or("");
    });
    auto status = computer_fixture::status(*b);
    EXPECT_EQ(status["stage"], "link");
    // B is back at the link stage with this text, although its pending link is still there and the
    // retry below needs no new sign-in.
    EXPECT_EQ(status["message"], "The restore did not finish. Log in again to finish it.");
    EXPECT_EQ(changed_events(), 0u);

    // This run's own half would make another identity; the one made first is kept.
    with(*b, [](state::Inner &i) { i.generated_half = "other-half-0d0e0f"; });
    auto finished = restore(*b, key);
    ASSERT_TRUE(finished) << finished.error().text();
    EXPECT_EQ(b->identity().value_or(""), me);
    EXPECT_EQ(restore_unfinished(*b), std::nullopt);
    EXPECT_EQ(computer_fixture::status(*b)["stage"], "ready");
    EXPECT_TRUE(has(texts(*b, garden), "before the backup"));
}

// Runs refusals one after another on the same B. That works because each must leave the client,
// the pending link and the missing identity as they were, which is checked after every case.
TEST_F(Restoring, RefusalsChangeNothing) {
    const std::string key = back_up_a();
    ASSERT_FALSE(key.empty());
    auto b = signed_in_b();
    struct Case {
        // The first field is more than a label: the loop compares it with "restoring", "backup
        // running" and "no person" to set up the state for those cases.
        std::string what, key, place, name, text;
    };
    const std::string good = folder_name;
    // "no person" has to stay last, because it empties the person in the pending link and nothing
    // puts it back. In the first case the last character is cut off, so 32 become 31; the dashes
    // between groups are not counted.
    const Case cases[] = {
        {"31 characters", key.substr(0, key.size() - 1), "dropbox:personal", good,
         "not a recovery key: a recovery key is 32 characters, but this one has 31"},
        {"two dots", key, "dropbox:personal", "..", "that backup was not named correctly"},
        {"slash", key, "dropbox:personal", "a/b", "that backup was not named correctly"},
        {"backslash", key, "dropbox:personal", "a\\b", "that backup was not named correctly"},
        {"empty", key, "dropbox:personal", "", "that backup was not named correctly"},
        {"nothing picked", key, "picked", good, "choose a folder to restore from first"},
        {"no business folder", key, "dropbox:business", good, "that Dropbox folder is gone"},
        {"no such backup", key, "dropbox:personal", "laptop-000000000000",
         "that backup folder is gone; choose it again"},
        {"restoring", key, "dropbox:personal", good,
         "this computer is already linking or restoring; wait for it to finish"},
        {"backup running", key, "dropbox:personal", good,
         "a backup is running; try again in a moment"},
        {"no person", key, "dropbox:personal", good, "the login did not name a person"},
    };
    for (const Case &c : cases) {
        with(*b, [&](state::Inner &i) {
            i.linking = c.what == "restoring";
            i.backup_running = c.what == "backup running";
            if (c.what == "no person")
                i.pending_link->person.clear();
        });
        EXPECT_EQ(restore_text_of(restore(*b, c.key, c.place, c.name)), c.text) << c.what;
        with(*b, [&](state::Inner &i) {
            // Undoes the two flags, so the next case is refused for its own reason and not for
            // this one's.
            i.linking = false;
            i.backup_running = false;
            ASSERT_TRUE(i.client) << c.what;
            EXPECT_TRUE(i.pending_link) << c.what;
            EXPECT_FALSE(i.client->store().identity().value()) << c.what << ": no identity";
        });
        EXPECT_EQ(restore_unfinished(*b), std::nullopt) << c.what;
    }
    EXPECT_EQ(changed_events(), 0u);
    // The pending link does not outlive a restart, so even the right key finds no login to work
    // with.
    b->restart();
    EXPECT_EQ(restore_text_of(restore(*b, key)),
              "no login is waiting to be restored; log in first");
}

// Neither room that can no longer be rejoined stops the restore. A refusal saying that B is not a
// member becomes an error notice, and a deleted room is marked as deleted without any notice.
TEST_F(Restoring, ARefusedRejoinIsNamedAndARoomItsOwnerDeletedIsMarkedDeleted) {
    const std::string gone = make_room(*bob, "Gone");
    add(*bob, gone, *a, "ann.101");
    const std::string key = back_up_a();
    ASSERT_FALSE(key.empty());
    // Deleted after the backup was written, so the backup still names the room as an ordinary one
    // and B learns of the deletion from the relay.
    relay_op("testDelete", {{"room", gone}});
    relay_op(
        "testNext",
        {{"op", "rejoin"}, {"reply", {{"err", "not a member of this room"}}}, {"room", garden}});
    auto b = signed_in_b();

    auto answer = restore(*b, key);
    ASSERT_TRUE(answer) << answer.error().text();
    with(*b, [&](state::Inner &i) {
        // The list must hold exactly this one notice, which also shows that the deleted room and
        // the room A left produced none.
        EXPECT_EQ(i.client->take_error_notices(),
                  std::vector<std::string>{"rejoin for " + garden +
                                           " was refused: not a member of this room"});
        // The two defaults are opposite on purpose: a failed read then fails either check instead
        // of passing as the expected answer.
        EXPECT_TRUE(i.client->store().room_deleted(gone).value_or(false));
        EXPECT_FALSE(i.client->store().room_deleted(garden).value_or(true));
    });
    EXPECT_EQ(computer_fixture::status(*b)["stage"], "ready");
}

TEST_F(Restoring, AnotherRejoinRefusalEndsTheRestoreUnfinished) {
    const std::string key = back_up_a();
    ASSERT_FALSE(key.empty());
    // No room is given here, so the refusal meets whichever rejoin comes next; the expected text
    // shows that it is the garden's. Unlike "not a member of this room", this reason ends the
    // restore.
    relay_op("testNext", {{"op", "rejoin"}, {"reply", {{"err", "the room is full"}}}});
    auto b = signed_in_b();
    // The expected text goes through the same scrubbing as the message, so the comparison holds
    // whatever that does to the room id.
    EXPECT_EQ(restore_text_of(restore(*b, key)),
              ui_error::scrub("the server refused: the room refused the rejoin for " + garden +
                              ": the room is full"));
    EXPECT_EQ(restore_unfinished(*b), true);
    with(*b, [&](state::Inner &i) {
        EXPECT_TRUE(i.pending_link);
        EXPECT_FALSE(i.connected);
        ASSERT_TRUE(i.client);
        // The next attempt works on this store: a room left and a room deleted are not asked.
        ASSERT_TRUE(i.client->store().mark_left(old, 5000));
        ASSERT_TRUE(i.client->store().create_room("gone-room", "Gone"));
        ASSERT_TRUE(i.client->store().mark_deleted("gone-room", 5000));
    });
    // Read after the failed attempt, so that its rejoin is not counted. Of the three rooms now in
    // the store one is left and one deleted, which leaves a single request, for the garden.
    const std::uint64_t before = count("rejoin");
    auto finished = restore(*b, key);
    ASSERT_TRUE(finished) << finished.error().text();
    EXPECT_EQ(count("rejoin") - before, 1u) << "only the room still shared is asked";
    with(*b, [&](state::Inner &i) { EXPECT_TRUE(i.client->take_error_notices().empty()); });
}

// ---- the listing and the picker ----

class RestoreListing : public Restoring {
protected:
    // Parsed into a plain JSON object so that comparisons do not depend on the order of keys; that
    // order is tested separately on the raw text.
    nlohmann::json listing(Computer &c) {
        auto answer = commands::restore_list(*c.app->account);
        EXPECT_TRUE(answer) << answer.error().text();
        return answer ? nlohmann::json::parse(answer->dump()) : nlohmann::json();
    }
    // Runs the picker on a worker while this thread turns the main loop that answers dialogs.
    dispatcher::Result pick(Computer &c, desktop::DialogAnswer answer) {
        // The answer is set before the worker starts, so it is waiting when the dialog opens. The
        // picker cannot run on this thread, because it waits for a dialog that only the main loop
        // turned below can answer.
        dialogs.set_test_answer(desktop::DialogKind::folder, std::move(answer));
        auto done = std::async(std::launch::async, [&] {
            return commands::restore_pick_folder(*c.app->account, dialogs);
        });
        EXPECT_TRUE(desktop::iterate_until(
            [&] { return done.wait_for(0s) == std::future_status::ready; }, 60s));
        return done.get();
    }
    desktop::Dialogs dialogs{[] { return static_cast<GtkWindow *>(nullptr); }};
};

// Goes through the listing's states in turn: no Dropbox at all, one backup, a picked folder
// without backups, a cancelled dialog, and an unreadable info.json. Each builds on what the step
// before left behind.
TEST_F(RestoreListing, PlacesBackupsAndThePickedFolder) {
    auto b = signed_in_b();
    fs::remove_all(home.path() / ".dropbox");
    EXPECT_EQ(commands::restore_list(*b->app->account)->dump(), R"({"places":[]})");

    // A's backup in the personal Dropbox folder.
    write_info(::json::write(::json::Sorted{{"personal", {{"path", dropbox.string()}}}}));
    ASSERT_FALSE(back_up_a().empty());
    const fs::path dir = dropbox / "quendal-backup" / folder_name;
    auto found = backup_folder::list_backups(dropbox);
    ASSERT_EQ(found.size(), 1u);
    // Cuts the person and the slash off A's identity; the remaining half is what the device name
    // shown in the listing is made from.
    const std::string half = a->identity().value_or("").substr(ann.size() + 1);
    nlohmann::json expected_backup{{"deviceName", device::shown_name(half)},
                                   {"folderName", folder_name},
                                   {"at", *found[0].time},
                                   {"bytes", backup_folder::backup_bytes(dir)}};
    auto listed = listing(*b);
    EXPECT_EQ(listed, (nlohmann::json{{"places",
                                       {{{"id", "dropbox:personal"},
                                         {"name", "Dropbox \u00b7 Personal"},
                                         {"backups", {expected_backup}}}}}}))
        << listed.dump();
    const std::string text = commands::restore_list(*b->app->account)->dump();
    std::size_t at = 0;
    for (const char *k :
         {"places", "id", "name", "backups", "deviceName", "folderName", "at", "bytes"}) {
        // Each search starts where the last key was found, so the keys have to appear in this
        // order. The quotes and the colon keep "at" or "name" from matching inside another key or
        // a value.
        const std::size_t next = text.find("\"" + std::string(k) + "\":", at);
        ASSERT_NE(next, std::string::npos) << k << " in order in " << text;
        at = next;
    }

    // A picked folder without backups is remembered and listed.
    const fs::path usb = folders.path() / "usb";
    fs::create_directories(usb);
    auto picked = pick(*b, desktop::DialogAnswer::chosen({desktop::file_url(usb)}));
    ASSERT_TRUE(picked) << picked.error().text();
    EXPECT_EQ(picked->dump(), R"({"id":"picked","name":"usb","backups":[],"path":)" +
                                  nlohmann::json(usb.string()).dump() + "}");
    EXPECT_EQ(restore_text_of(pick(*b, desktop::DialogAnswer::cancelled())),
              "no folder was chosen");
    // Cancelling the dialog keeps the folder chosen before it.
    with(*b, [&](state::Inner &i) { EXPECT_EQ(i.restore_choice, usb.string()); });

    // A broken info.json: no places, its text, and the picked folder still.
    write_info("{\"personal\":");
    listed = listing(*b);
    EXPECT_EQ(listed["places"], nlohmann::json::array());
    EXPECT_TRUE(listed["dropboxError"].get<std::string>().starts_with(
        "the Dropbox folder could not be read: info.json is not JSON: "))
        << listed.dump();
    EXPECT_EQ(listed["picked"], nlohmann::json::parse(picked->dump()));
    // info.json is still broken here, yet the key is what gets refused: its shape is checked
    // before the place is looked up. The message shows 'U' for the typed 'u' because the key is
    // put in upper case first.
    EXPECT_EQ(restore_text_of(restore(*b, "u", "dropbox:personal")),
              "not a recovery key: 'U' is not a recovery key character");
}

TEST_F(RestoreListing, RestoringFromThePickedFolder) {
    const std::string key = back_up_a();
    ASSERT_FALSE(key.empty());
    const fs::path usb = folders.path() / "usb";
    fs::create_directories(usb);
    fs::copy(dropbox / "quendal-backup", usb / "quendal-backup", fs::copy_options::recursive);
    // Without .dropbox the picked folder is the only place that can supply the backup, even though
    // the original is still on disk.
    fs::remove_all(home.path() / ".dropbox");
    auto b = signed_in_b();
    auto picked = pick(*b, desktop::DialogAnswer::chosen({desktop::file_url(usb)}));
    ASSERT_TRUE(picked) << picked.error().text();
    ASSERT_EQ((*picked)["backups"].size(), 1u);
    auto answer =
        restore(*b, key, "picked", (*picked)["backups"][0]["folderName"].get<std::string>());
    ASSERT_TRUE(answer) << answer.error().text();
    with(*b, [&](state::Inner &i) {
        EXPECT_EQ(i.restore_files_from, (usb / "quendal-backup" / folder_name).string());
    });
}

// Whatever level of the backup is picked, the backup is found and restores; a folder without
// one, or a file, lists nothing and the page says "No backup in this folder.".
TEST_F(RestoreListing, ThePickedFolderMayBeTheParentQuendalBackupOrTheDeviceFolder) {
    const std::string key = back_up_a();
    ASSERT_FALSE(key.empty());
    const fs::path usb = folders.path() / "usb";
    fs::create_directories(usb);
    fs::copy(dropbox / "quendal-backup", usb / "quendal-backup", fs::copy_options::recursive);
    fs::remove_all(home.path() / ".dropbox");
    const fs::path device = usb / "quendal-backup" / folder_name;
    // Makes sure that the copied device folder has the layout of a real backup before it is picked
    // directly.
    ASSERT_TRUE(fs::is_regular_file(device / "head"));
    ASSERT_TRUE(fs::is_directory(device / "pieces"));
    ASSERT_TRUE(fs::is_directory(device / "files"));
    const fs::path empty = folders.path() / "empty";
    fs::create_directories(empty);
    const fs::path file = folders.path() / "notes.txt";
    std::ofstream(file) << "not a folder";
    struct Case {
        std::string what;
        fs::path picked;
        bool finds;
    } cases[] = {
        {"the folder that holds quendal-backup", usb, true},
        {"quendal-backup itself", usb / "quendal-backup", true},
        {"the device's folder", device, true},
        {"an empty folder", empty, false},
        {"a file", file, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh B for each case, because a successful restore uses up the pending link.
        auto b = signed_in_b();
        auto picked = pick(*b, desktop::DialogAnswer::chosen({desktop::file_url(c.picked)}));
        ASSERT_TRUE(picked) << picked.error().text();
        EXPECT_EQ((*picked)["id"], "picked");
        EXPECT_EQ((*picked)["name"], c.picked.filename().string());
        if (!c.finds) {
            EXPECT_EQ((*picked)["backups"].size(), 0u) << picked->dump();
            // The right key and an existing backup's name do not help when the picked place does
            // not contain it, and no identity is made.
            EXPECT_EQ(restore_text_of(restore(*b, key, "picked", folder_name)),
                      "that backup folder is gone; choose it again");
            EXPECT_EQ(b->identity(), std::nullopt);
            continue;
        }
        ASSERT_EQ((*picked)["backups"].size(), 1u) << picked->dump();
        EXPECT_EQ((*picked)["backups"][0]["folderName"], folder_name);
        EXPECT_EQ(listing(*b)["picked"], nlohmann::json::parse(picked->dump()));
        auto answer = restore(*b, key, "picked", folder_name);
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_TRUE(has(texts(*b, garden), "before the backup"));
        // Whichever of the three levels was picked, the folder noted for the kept files is the
        // device's own.
        with(*b, [&](state::Inner &i) { EXPECT_EQ(i.restore_files_from, device.string()); });
    }
    // The device's folder answers for its own backup only.
    auto b = signed_in_b();
    ASSERT_TRUE(pick(*b, desktop::DialogAnswer::chosen({desktop::file_url(device)})));
    // With the device's folder picked, a well-formed name of another backup is refused as wrongly
    // named, not as gone.
    EXPECT_EQ(restore_text_of(restore(*b, key, "picked", "desk-000000000000")),
              "that backup was not named correctly");
}

TEST_F(RestoreListing, TheStartOverCheckCountsBackupsInDropboxAndThePickedFolder) {
    auto b = signed_in_b();
    auto check = [&] {
        // The way of counting backups is handed in as a function; the test passes the real one. A
        // failed check gives an empty text, which equals neither "true" nor "false".
        auto r = commands::start_over_check(*b->app, commands::backups_in);
        EXPECT_TRUE(r) << r.error().text();
        return r ? r->dump() : std::string();
    };
    EXPECT_EQ(check(), "false");
    const std::string key = back_up_a();
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(check(), "true");

    const fs::path usb = folders.path() / "usb";
    fs::create_directories(usb);
    // Moved, not copied, so Dropbox holds no backup any more and the next answer depends on the
    // picked folder alone.
    fs::rename(dropbox / "quendal-backup", usb / "quendal-backup");
    EXPECT_EQ(check(), "false");
    // Sets the remembered choice directly, as picking the folder would, so no dialog is needed.
    with(*b, [&](state::Inner &i) { i.restore_choice = usb.string(); });
    EXPECT_EQ(check(), "true");
}

} // namespace
#endif
