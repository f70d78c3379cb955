// The change loop's backup steps as the program wires them, on Ann's signed-up computer over the
// stand-in relay with her backup in the personal Dropbox folder of a temporary HOME. The loop's
// clocks are the test's: each cycle runs only when the test lets it, and its wall clock starts
// an hour after the real one, so the real head times are always older than the loop's now.
#include "app/commands/account/backup_commands.h"
#include "app/common/runtime.h"
#include "app/shell/backup_steps.h"
#include "app/testing/computer_fixture.h"
#include "app/testing/gated_clock.h"
#include "core/backup/folder.h"
#include "core/files/files.h"
#include "core/files/keep.h"
#include "core/records/json.h"
#include "core/store/db.h"
#include "core/store/messages.h"
#include "core/store/store.h"
#include "crypto/encoding.h"
#include "desktop/bridge.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#ifdef QUENDAL_TEST_HOOKS
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using computer_fixture::Computer;

std::int64_t backup_loop_real_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The "error" events emitted since the last call, as their payloads. (The syncs of the loop
// emit "changed" too, so a write shows in the pieces instead.)
std::vector<std::string> backup_loop_errors() {
    std::vector<std::string> out;
    for (const auto &e : desktop::recorded_events())
        if (e.event == "error")
            out.push_back(e.payload);
    desktop::clear_recorded_events();
    return out;
}

std::string backup_loop_text(const dispatcher::Result &r) {
    return r ? "answer " + r->dump() : r.error().text();
}

// The loop's writes through the real step, counted.
struct BackupLoopWrites {
    std::mutex m;
    std::vector<std::int64_t> at;
};

class BackupLoop : public ::testing::Test {
protected:
    template <class F> auto with(F f) {
        std::lock_guard lock(a->app->account->mutex);
        return f(a->inner());
    }

    void SetUp() override {
        for (const char *name : {"HOME", "APPDATA", "LOCALAPPDATA"})
            if (const char *v = std::getenv(name))
                saved.emplace_back(name, v);
        ASSERT_EQ(computer_fixture::secret_service(), "") << "the Secret Service did not start";
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("APPDATA");
        ::unsetenv("LOCALAPPDATA");
        dropbox = folders.path() / "Dropbox";
        fs::create_directories(dropbox);
        fs::create_directories(home.path() / ".dropbox");
        std::ofstream(home.path() / ".dropbox" / "info.json")
            << ::json::write(::json::Sorted{{"personal", {{"path", dropbox.string()}}}});
        auto &browser = app_test::TestBrowser::get();
        while (browser.next_url(0ms)) {
        }
        relay = sign_in_fixture::start_relay();
        ASSERT_NE(relay->port(), 0);
        a = computer_fixture::computer(relay->base());
        computer_fixture::make_account(*a, "ann", "ann.111", "Ann");
        {
            state::AccountLock lock(a->app->account->mutex);
            ASSERT_TRUE(commands::connect_if_needed(lock));
            auto r = a->inner().client->create_room("Notes");
            ASSERT_TRUE(r) << r.error().message();
            room = *r;
        }
        ASSERT_FALSE(room.empty());
        desktop::clear_recorded_events();
    }
    void TearDown() override {
        ::unsetenv("HOME");
        for (const auto &[name, value] : saved)
            ::setenv(name.c_str(), value.c_str(), 1);
    }

    // Starts the program's change loop with the backup steps wired as at start-up; its write
    // step is the real one, counted. The loop outlives the test asleep in the gate, so the
    // gate, the pool and the writes are never freed.
    void start_loop() {
        gate = new app_test::GatedClock(backup_loop_real_now() + 3'600'000, 0x80);
        writes = new BackupLoopWrites();
        auto *pool = new runtime::Pool();
        change_loop::Options o;
        o.clock = gate->clock();
        lib::set_backup_steps(o.steps);
        o.steps.backup.write_folder_backup = [w = writes](state::AppState &app, std::int64_t now) {
            {
                std::lock_guard lock(w->m);
                w->at.push_back(now);
            }
            return commands::write_folder_backup(app, now);
        };
        std::shared_ptr<state::AppState> shared(a->app.get(), [](state::AppState *) {});
        change_loop::spawn_change_loop(shared, a->dir.path(), *pool, std::move(o));
        ASSERT_TRUE(gate->run(0));
    }
    std::size_t written() {
        std::lock_guard lock(writes->m);
        return writes->at.size();
    }
    void post(const std::string &text) {
        with([&](state::Inner &i) {
            auto posted = i.client->post_with_mentions(room, text, {});
            ASSERT_TRUE(posted) << posted.error().message();
        });
    }
    fs::path backup_dir() {
        return with([](state::Inner &i) {
            auto dir = backup_folder::backup_dir(i.client->store());
            EXPECT_TRUE(dir && *dir);
            return dir && *dir ? **dir : fs::path();
        });
    }
    // The numbered pieces in the backup folder.
    std::size_t pieces() {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(backup_dir() / "pieces", ec)) {
            (void)e;
            ++n;
        }
        return n;
    }

    std::vector<std::pair<std::string, std::string>> saved;
    test_support::TempDir home, folders;
    fs::path dropbox;
    std::unique_ptr<test_support::RelayProcess> relay;
    std::unique_ptr<Computer> a;
    std::string room;
    app_test::GatedClock *gate = nullptr;
    BackupLoopWrites *writes = nullptr;
};

TEST_F(BackupLoop, WritesWhenSomethingIsNewAndReportsARepeatedFailureOnce) {
    ASSERT_TRUE(commands::backup_turn_on(*a->app, "personal"));
    post("first");
    // The loop starts unconnected: its reconnect pass writes nothing, though no relay is needed.
    with([](state::Inner &i) { i.connected = false; });
    start_loop();
    ASSERT_TRUE(gate->run(1));
    ASSERT_TRUE(with([](state::Inner &i) { return i.connected; }));
    EXPECT_EQ(written(), 0u);
    backup_loop_errors();

    // The first connected pass writes: the head is older than "first".
    ASSERT_TRUE(gate->run(1));
    ASSERT_EQ(written(), 1u);
    EXPECT_EQ(pieces(), 1u);
    EXPECT_EQ(backup_loop_errors(), std::vector<std::string>{});

    // Nothing new for 10 minutes: no write.
    gate->advance_wall(600'000);
    ASSERT_TRUE(gate->run(3));
    EXPECT_EQ(written(), 1u);
    EXPECT_EQ(backup_loop_errors(), std::vector<std::string>{});

    // A new message makes one.
    post("second");
    ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(written(), 2u);
    EXPECT_EQ(pieces(), 2u);
    ASSERT_TRUE(gate->run(2));
    EXPECT_EQ(written(), 2u) << "not again within 5 minutes";
    backup_loop_errors();

    // So does a deletion, once 5 minutes have gone by.
    with([](state::Inner &i) {
        ASSERT_TRUE(i.client->store().conn().exec("UPDATE messages SET deleted = 1"));
    });
    ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(written(), 2u);
    gate->advance_wall(300'000);
    ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(written(), 3u);
    EXPECT_EQ(backup_loop_errors(), std::vector<std::string>{});
    gate->advance_wall(600'000);
    ASSERT_TRUE(gate->run(2));
    EXPECT_EQ(written(), 3u) << "the deletion is in the backup now";

    // A failure that repeats is reported once; a success, then the same failure, again.
    const fs::path pieces_dir = backup_dir() / "pieces";
    const fs::path kept = folders.path() / "pieces-kept";
    fs::rename(pieces_dir, kept);
    std::ofstream(pieces_dir) << "not a folder";
    std::string failure;
    for (int round = 0; round < 2; ++round) {
        post("failing " + std::to_string(round));
        gate->advance_wall(300'000);
        const auto before = written();
        ASSERT_TRUE(gate->run(1));
        EXPECT_EQ(written(), before + 1);
        auto events = backup_loop_errors();
        if (round == 0) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_TRUE(events[0].starts_with("\"the backup could not be written: ")) << events[0];
            failure = events[0];
        } else {
            EXPECT_EQ(events, std::vector<std::string>{}) << "the same text is not shown again";
        }
    }
    fs::remove(pieces_dir);
    fs::rename(kept, pieces_dir);
    gate->advance_wall(300'000);
    ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(backup_loop_errors(), std::vector<std::string>{});
    fs::rename(pieces_dir, kept);
    std::ofstream(pieces_dir) << "not a folder";
    post("failing again");
    gate->advance_wall(300'000);
    ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(backup_loop_errors(), std::vector<std::string>{failure});
    fs::remove(pieces_dir);
    fs::rename(kept, pieces_dir);
}

TEST_F(BackupLoop, CommandsDuringTheLoopsWriteAreToldABackupIsRunning) {
    ASSERT_TRUE(commands::backup_turn_on(*a->app, "personal"));
    post("first");
    start_loop();
    ASSERT_TRUE(gate->run(1));
    ASSERT_EQ(written(), 1u);
    gate->advance_wall(600'000);
    // A deletion makes the next pass write; no relay notice comes of it, so the pass has no sync.
    with([](state::Inner &i) {
        ASSERT_TRUE(i.client->store().conn().exec("UPDATE messages SET deleted = 1"));
    });
    backup_loop_errors();

    // A second connection holds the store's write lock, so the loop's write waits inside, with
    // the client taken out, until the lock is let go.
    auto key = a->keys->get();
    ASSERT_TRUE(key && *key) << (key ? "no key" : key.error());
    auto other =
        store::Store::open(a->dir.path() / "store.db",
                           std::span<const std::uint8_t>((*key)->data(), (*key)->size()), true);
    ASSERT_TRUE(other) << other.error().message();
    std::optional<db::Transaction> held;
    {
        auto tx = db::Transaction::immediate(other->conn());
        ASSERT_TRUE(tx) << tx.error().message();
        held.emplace(std::move(*tx));
    }
    auto cycle = std::async(std::launch::async, [&] { return gate->run(1); });
    bool running = false;
    while (!running && cycle.wait_for(0s) != std::future_status::ready)
        running = with([](state::Inner &i) { return i.backup_running; });
    ASSERT_TRUE(running) << "the pass ended before its write was seen";

    const std::string busy = "a backup is running; try again in a moment";
    EXPECT_EQ(backup_loop_text(commands::back_up_now(*a->app)), busy);
    EXPECT_EQ(backup_loop_text(commands::backup_new_recovery_key(*a->app)), busy);
    // The status is a read: it answers from the store as last committed.
    auto during = commands::backup_status(*a->app);
    ASSERT_TRUE(during) << during.error().text();
    EXPECT_EQ((*during)["on"], true);
    EXPECT_NE((*during)["lastAt"], nullptr) << "the first run's head is read";
    held.reset();
    ASSERT_TRUE(cycle.get());
    EXPECT_EQ(written(), 2u);
    EXPECT_TRUE(fs::exists(backup_dir() / "pieces" / "00000002")) << "the write went through";
    EXPECT_EQ(backup_loop_errors(), std::vector<std::string>{}) << "the refusals are answers only";
    EXPECT_FALSE(with([](state::Inner &i) { return i.backup_running; }));
    EXPECT_EQ(backup_loop_text(commands::back_up_now(*a->app)), "answer null");
}

TEST_F(BackupLoop, AfterARestoreTheFilesComeBackOnceAndTheMissingOnesAreNamed) {
    ASSERT_TRUE(commands::backup_turn_on(*a->app, "personal"));
    // Two kept files of one message in Ann's room, sealed into their kept places.
    std::vector<fs::path> copies;
    with([&](state::Inner &i) {
        store::Store &st = i.client->store();
        store::Message m;
        m.id = "m-files";
        m.room = room;
        m.author = a->identity().value_or("");
        m.sent_at = backup_loop_real_now();
        m.text = "two files";
        ASSERT_TRUE(store::insert_message(st.conn(), m, {}));
        std::vector<message::FileRef> refs;
        for (const std::string name : {"a.pdf", "b.pdf"}) {
            auto path = keep::kept_path(st, room, "ref-" + name);
            ASSERT_TRUE(path);
            fs::create_directories(path->parent_path());
            auto f = files::File::create(*path);
            ASSERT_TRUE(f);
            auto sealed = files::encrypt(std::vector<std::uint8_t>(100, 'x'), *f);
            ASSERT_TRUE(sealed);
            refs.push_back({name, "application/pdf", 100, "ref-" + name, encoding::hex(sealed->key),
                            encoding::hex(sealed->sha256)});
            copies.push_back(*path);
        }
        ASSERT_TRUE(store::insert_files(st.conn(), room, m.id, refs));
        for (const auto &r : refs)
            ASSERT_TRUE(st.mark_file_kept(room, r.ref, m.sent_at));
    });
    ASSERT_EQ(copies.size(), 2u);
    ASSERT_TRUE(commands::back_up_now(*a->app));
    const fs::path in_backup = backup_dir() / "files" / room;
    ASSERT_TRUE(fs::exists(in_backup / copies[1].filename()));

    // As after a restore: the copies are gone here, one is gone from the backup too.
    for (const auto &c : copies)
        fs::remove(c);
    fs::remove(in_backup / copies[1].filename());
    const fs::path restored_from = backup_dir();
    with([&](state::Inner &i) { i.restore_files_from = restored_from; });
    start_loop();
    ASSERT_TRUE(gate->run(1));
    // The room's id is scrubbed from the text.
    EXPECT_EQ(backup_loop_errors(),
              std::vector<std::string>{
                  "\"some files are not in the backup: the file b.pdf in (id hidden) is not "
                  "in the backup\""});
    EXPECT_TRUE(fs::exists(copies[0]));
    EXPECT_FALSE(fs::exists(copies[1]));
    EXPECT_FALSE(with([](state::Inner &i) { return i.restore_files_from.has_value(); }));
    ASSERT_TRUE(gate->run(2));
    EXPECT_EQ(backup_loop_errors(), std::vector<std::string>{}) << "the step ran once";
}

} // namespace
#endif
