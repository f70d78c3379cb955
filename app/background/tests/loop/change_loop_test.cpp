// The change loop of the real program (device A: its window, whose page records the events, and
// its store) against the stand-in relay, which is stopped and started again on the same port and
// database; device B is a core client posting into a room it shares with A. The loop's sleep,
// clocks and random bytes are the test's: each cycle runs only when the test lets it.
#include "app/background/change_loop.h"
#include "app/commands/rooms/create_post.h"
#include "app/commands/rooms/room_settings.h"
#include "app/commands/storage/keep_times.h"
#include "app/common/commands.h"
#include "app/shell/lib.h"
#include "app/state/state.h"
#include "app/testing/app_fixture.h"
#include "app/testing/counting_server.h"
#include "app/testing/gated_clock.h"
#include "core/files/files.h"
#include "core/files/keep.h"
#include "core/net/own_store.h"
#include "core/rooms/key_changes.h"
#include "core/store/messages.h"
#include "core/testing/relay_devices.h"
#include "core/testing/relay_process.h"
#include "core/testing/test_support.h"
#include "desktop/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kAPerson(32, 'a');
const std::string kBPerson(32, 'b');
const std::string kA = kAPerson + "/laptop";
const std::string kB = kBPerson + "/desk";
const std::string lost = R"({"state":"reconnecting","message":"connection lost, reconnecting"})";

std::int64_t real_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

using app_test::GatedClock;

// What the backup and thinning calls see and answer; read and set under its mutex.
struct Backups {
    std::mutex m;
    bool on = false;
    std::optional<std::int64_t> head_at; // with a head, the folder is "backup"
    std::vector<std::int64_t> writes;
    std::expected<void, std::string> answer;
    std::vector<std::int64_t> thins;
    bool real_thin = false; // the program's own thinning runs behind the seam
    std::vector<std::vector<notify::Notification>> shown;
    // Bringing restored files back, and what the account looked like meanwhile.
    std::expected<std::vector<std::string>, std::string> restore_answer;
    std::optional<std::string> flush_failure; // given once
    int restores = 0;
    bool client_while_restoring = true, running_while_restoring = false;
    std::string refusal_while_restoring;
};

class ChangeLoop : public ::testing::Test {
protected:
    static GatedClock *gate;
    static Backups *backups;
    static app_fixture::App *app;
    static test_support::TempDir *dir;
    static relay_devices::Keys *keys;
    static std::unique_ptr<test_support::RelayProcess> relay;
    static std::optional<net::Client> b;
    static std::string room;
    static std::uint16_t port;

    static void SetUpTestSuite() {
        gate = new GatedClock(real_now(), 0x80); // jitter 125 ms
        backups = new Backups();
        dir = new test_support::TempDir();
        keys = new relay_devices::Keys();
        app_fixture::App::before_setup([](lib::Shell &shell) {
            shell.later.spawn_change_loop = [](lib::Shell &s) {
                change_loop::Options o;
                o.clock = gate->clock();
                o.steps.notifications.collect = [](state::AppState &, state::Inner &) {
                    return std::vector<notify::Notification>{{"a title", "a body"}};
                };
                o.steps.notifications.show = [](state::AppState &,
                                                const std::vector<notify::Notification> &n) {
                    std::lock_guard lock(backups->m);
                    backups->shown.push_back(n);
                };
                o.steps.restore_files_from_folder =
                    [](store::Store &, const std::filesystem::path &,
                       std::int64_t) -> std::expected<std::vector<std::string>, std::string> {
                    {
                        std::lock_guard lock(account().mutex);
                        state::Inner &inner = account().inner;
                        backups->client_while_restoring = inner.client.has_value();
                        backups->running_while_restoring = inner.backup_running;
                        auto refused = commands::client_mut(inner);
                        backups->refusal_while_restoring = refused ? "" : refused.error();
                    }
                    std::lock_guard lock(backups->m);
                    ++backups->restores;
                    return backups->restore_answer;
                };
                o.steps.flush_backup_setting = [](state::AppState &) {
                    std::lock_guard lock(backups->m);
                    return std::exchange(backups->flush_failure, std::nullopt);
                };
                auto &bk = o.steps.backup;
                bk.folder_backup_on = [](store::Store &) -> std::expected<bool, std::string> {
                    std::lock_guard lock(backups->m);
                    return backups->on;
                };
                bk.backup_dir = [](store::Store &)
                    -> std::expected<std::optional<std::filesystem::path>, std::string> {
                    std::lock_guard lock(backups->m);
                    if (!backups->head_at)
                        return std::nullopt;
                    return std::filesystem::path("backup");
                };
                bk.head_written_at = [](const std::filesystem::path &) {
                    std::lock_guard lock(backups->m);
                    return backups->head_at;
                };
                bk.head_needs_rewrite = [](store::Store &) -> std::expected<bool, std::string> {
                    return false;
                };
                bk.write_folder_backup = [](state::AppState &, std::int64_t now) {
                    std::lock_guard lock(backups->m);
                    backups->writes.push_back(now);
                    return backups->answer;
                };
                bk.thin_now = [](state::AppState &a,
                                 std::int64_t now) -> std::expected<std::size_t, std::string> {
                    bool real = false;
                    {
                        std::lock_guard lock(backups->m);
                        backups->thins.push_back(now);
                        real = backups->real_thin;
                    }
                    if (real)
                        return commands::thin_step(a, now);
                    return 0;
                };
                change_loop::spawn_change_loop(s.state, s.data_dir, s.pool, std::move(o));
            };
        });
        app = &app_fixture::App::get();
    }

    // The clients and the relay go before the process's exit handlers run.
    static void TearDownTestSuite() {
        b.reset();
        relay.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(app->started()) << app->failure();
        auto r = app->script(R"(
            if (!window.__loopEvents) {
              window.__loopEvents = [];
              for (const name of ['connection', 'changed', 'error'])
                await window.__QUENDAL__.listen(name, (e) => window.__loopEvents.push([name, e.payload]));
            }
            return true;)");
        ASSERT_TRUE(r) << r.error();
    }

    static state::Account &account() { return *app->shell().state->account; }

    // The events since the last call, as compact JSON texts "name payload".
    std::vector<std::string> events() {
        auto r = app->script(R"(
            await new Promise((res) => setTimeout(res, 150));
            const out = window.__loopEvents.map(([n, p]) => n + ' ' + JSON.stringify(p));
            window.__loopEvents = [];
            return out;)");
        EXPECT_TRUE(r) << r.error();
        return r ? json::parse(*r).get<std::vector<std::string>>() : std::vector<std::string>{};
    }

    static std::unique_ptr<test_support::RelayProcess>
    start_relay(const std::string &db, bool knows_a, std::uint16_t on_port) {
        std::vector<std::string> args{"--test-ops", "--db", (dir->path() / db).string()};
        for (const auto &[identity, key] : keys->signature)
            if (knows_a || identity != kA)
                args.insert(args.end(), {"--device", identity + "=" + encoding::hex(key)});
        if (on_port)
            args.insert(args.end(), {"--port", std::to_string(on_port)});
        return std::make_unique<test_support::RelayProcess>(QUENDAL_RELAY_PATH, args);
    }

    // A's client of the store at `base`, with the test's keys and a short request time-out.
    static void install_client(state::Inner &inner, store::Store st, const std::string &base) {
        auto client = net::Client::make(std::move(st), base, net::own_store_services());
        ASSERT_TRUE(client) << client.error().message();
        net::Timing fast;
        fast.request = 10s;
        client->set_timing(fast);
        for (const auto &[identity, key] : keys->signature)
            client->vouched_keys()[identity] = key;
        client->set_incoming_check([](const std::vector<std::string> &) { return false; });
        inner.client.emplace(std::move(*client));
    }

    // A's client, signed out, of the same store for the relay at `base`.
    static void client_at(state::Inner &inner, const std::string &base) {
        store::Store st = std::move(*inner.client).into_store();
        inner.client.reset();
        install_client(inner, std::move(st), base);
        inner.connected = false;
    }

    // Waits until A's client took in the close of the relay that was stopped: its connection is
    // marked dead, and the close waits among its notices for the loop.
    static void wait_for_the_close() {
        const auto until = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            {
                std::lock_guard lock(account().mutex);
                auto &client = account().inner.client;
                ASSERT_TRUE(client);
                client->peek_notices();
                if (client->is_dead())
                    return;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), until)
                << "A's connection did not take in the relay's close";
            std::this_thread::sleep_for(10ms);
        }
    }

    template <class F> static void with_a(F body) {
        std::lock_guard lock(account().mutex);
        ASSERT_TRUE(account().inner.client);
        body(account().inner);
    }

    // Runs loop cycles, at most `cycles`, until A is connected; whether it is.
    static bool cycles_until_connected(int cycles) {
        for (int i = 0; i < cycles; ++i) {
            if (!gate->run(1))
                return false;
            std::lock_guard lock(account().mutex);
            if (account().inner.connected)
                return true;
        }
        return false;
    }
    // The delivery of each of A's messages in the room with this text, each followed by ";".
    static std::string deliveries_of(const std::string &text) {
        auto list = app->call("messages", json{{"room", room}}.dump());
        EXPECT_TRUE(list && list->ok);
        std::string found;
        if (list && list->ok)
            for (const auto &m : list->value)
                if (m.value("text", "") == text)
                    found += m.value("delivery", "") + ";";
        return found;
    }
    // How many of the room's messages B holds with this text, after syncing the room.
    static std::ptrdiff_t copies_at_b(const std::string &text) {
        EXPECT_TRUE(b->sync_room(room));
        auto seen = b->store().messages(room);
        EXPECT_TRUE(seen);
        if (!seen)
            return -1;
        return std::count_if(seen->begin(), seen->end(),
                             [&](const auto &m) { return m.text == text; });
    }

    // Waits until a notice that calls for a sync is queued on A's client.
    static bool a_has_notice() {
        for (int i = 0; i < 100; ++i) {
            {
                std::lock_guard lock(account().mutex);
                if (account().inner.client->peek_notices())
                    return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::size_t writes() {
        std::lock_guard lock(backups->m);
        return backups->writes.size();
    }
    std::size_t thins() {
        std::lock_guard lock(backups->m);
        return backups->thins.size();
    }
};

GatedClock *ChangeLoop::gate = nullptr;
Backups *ChangeLoop::backups = nullptr;
app_fixture::App *ChangeLoop::app = nullptr;
test_support::TempDir *ChangeLoop::dir = nullptr;
relay_devices::Keys *ChangeLoop::keys = nullptr;
std::unique_ptr<test_support::RelayProcess> ChangeLoop::relay;
std::optional<net::Client> ChangeLoop::b;
std::string ChangeLoop::room;
std::uint16_t ChangeLoop::port = 0;

TEST(ChangeLoopRules, BackOffAndJitter) {
    using change_loop::back_off;
    using change_loop::jitter;
    using std::chrono::milliseconds;
    struct Case {
        std::array<std::uint8_t, 4> r;
        int ms;
    } jitters[] = {
        {{0, 0, 0, 0}, 0},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 250},
        {{0x80, 0, 0, 0}, 125},
        {{0x40, 0, 0, 0}, 63},         // 62.5 rounds away from zero
        {{0x00, 0x83, 0x12, 0x6E}, 0}, // 0.49999998 ms
        {{0x00, 0x83, 0x12, 0x6F}, 1}, // 0.50000005 ms
    };
    for (const auto &c : jitters)
        EXPECT_EQ(jitter(c.r), milliseconds(c.ms)) << c.ms;
    EXPECT_EQ(jitter(std::nullopt), milliseconds(0));
    const int waits[] = {1, 2, 4, 8, 16, 32, 60, 60, 60};
    for (std::uint32_t n = 1; n <= 9; ++n)
        EXPECT_EQ(back_off(n, milliseconds(7)), milliseconds(waits[n - 1] * 1000 + 7)) << n;
    EXPECT_EQ(back_off(4'294'967'295u, milliseconds(0)), milliseconds(60'000));
}

TEST(ChangeLoopRules, BackupDue) {
    using change_loop::backup_due;
    const std::int64_t t = 1'000'000'000;
    struct Case {
        const char *what;
        bool rewrite;
        std::optional<std::int64_t> last, head, newest;
        std::int64_t now;
        bool due;
    } cases[] = {
        {"no attempt, no head", false, {}, {}, {}, t, true},
        {"head needs rewriting", false, t, t, t, t, false},
        {"rewrite", true, t, t, t, t, true},
        {"299,999 ms after the attempt", false, t, {}, {}, t + 299'999, false},
        {"300,000 ms after the attempt, no head", false, t, {}, {}, t + 300'000, true},
        {"head only, newer message", false, {}, t, t + 1, t + 300'000, true},
        {"head only, too soon", false, {}, t, t + 1, t + 299'999, false},
        {"no newer message", false, t, t, t, t + 900'000, false},
        {"no message at all", false, t, t, {}, t + 900'000, false},
        {"attempt is the reference", false, t + 600'000, t, t + 5, t + 800'000, false},
        {"clock went back", false, t, {}, {}, t - 5, false},
        {"far past", false, std::numeric_limits<std::int64_t>::min(), {}, {}, t, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(backup_due(c.rewrite, c.last, c.head, c.newest, c.now), c.due) << c.what;
    EXPECT_EQ(change_loop::connection_event("connected", "seen " + std::string(32, 'f')),
              R"j({"state":"connected","message":"seen (id hidden)"})j");
}

TEST_F(ChangeLoop, AStoreWithoutAnAccountMakesNoAttemptAndNoEvent) {
    ASSERT_TRUE(gate->run(3));
    EXPECT_EQ(events(), std::vector<std::string>{});
    with_a([](state::Inner &inner) {
        EXPECT_FALSE(inner.connected);
        EXPECT_TRUE(inner.client->is_dead());
    });
    // The page's sync on a device that is not set up: the sign-in text, nothing emitted.
    auto answer = app->call("sync");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value, "this device is not set up yet; log in first");
    EXPECT_EQ(events(), std::vector<std::string>{});
}

TEST_F(ChangeLoop, TheLoopConnectsASetUpAccountAndSyncs) {
    *keys = relay_devices::make(dir->path(), {{"b.db", kB}});
    with_a([](state::Inner &inner) {
        store::Store st = std::move(*inner.client).into_store();
        inner.client.reset();
        auto sig = st.create_identity(kA);
        auto pub = st.create_account_key();
        ASSERT_TRUE(sig && pub);
        keys->signature[kA] = *sig;
        keys->account[kAPerson] = *pub;
        ASSERT_TRUE(st.pin_person_key(kBPerson, keys->account.at(kBPerson), "bob"));
        {
            auto other = store::Store::open(dir->path() / "b.db", test_support::key(), true);
            ASSERT_TRUE(other);
            ASSERT_TRUE(other->pin_person_key(kAPerson, *pub, "alice"));
        }
        relay = start_relay("relay.db", true, 0);
        ASSERT_NE(relay->port(), 0);
        port = relay->port();
        install_client(inner, std::move(st), relay->base());
        inner.server = relay->base();
    });
    // The reconnect cycle: signed in, one sync, no connection event (nothing was lost).
    ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(events(), std::vector<std::string>{"changed null"});
    with_a([](state::Inner &inner) {
        EXPECT_TRUE(inner.connected);
        EXPECT_FALSE(inner.client->is_dead());
        EXPECT_TRUE(inner.drafts_due);
        EXPECT_TRUE(inner.work_due);
    });
    EXPECT_EQ(thins(), 0u) << "no thinning in a reconnect cycle";
    // A connected cycle with nothing due emits nothing; it thins once.
    ASSERT_TRUE(gate->run(2));
    EXPECT_EQ(events(), std::vector<std::string>{});
    EXPECT_EQ(thins(), 1u);
}

TEST_F(ChangeLoop, BsPostPushedToAIsSyncedAndChanged) {
    ASSERT_TRUE(relay);
    b = relay_devices::connect(dir->path() / "b.db", relay->base(), *keys);
    ASSERT_TRUE(b);
    std::string name = "Loop room";
    with_a([&](state::Inner &inner) {
        net::Client &a = *inner.client;
        auto made = a.create_room(name);
        ASSERT_TRUE(made) << made.error().message();
        room = *made;
        auto kp = b->store().key_package();
        ASSERT_TRUE(kp);
        std::vector<std::vector<std::uint8_t>> kps{*kp};
        auto change = a.store().send_change(room, message::new_id(), kps, {}, real_now());
        ASSERT_TRUE(change) << change.error().message();
        auto synced = a.sync_room(room);
        ASSERT_TRUE(synced) << synced.error().message();
    });
    relay_devices::join_pushed_welcome(*b, room);
    with_a([&](state::Inner &inner) {
        net::Client &a = *inner.client;
        auto named = relay_devices::named_with_roles(a.store(), room, name);
        ASSERT_TRUE(named);
        ASSERT_TRUE(a.store().send_envelope(room, {message::new_id(), *named}, real_now(),
                                            [](const auto &) { return false; }));
        ASSERT_TRUE(a.sync_room(room));
        a.send_profiles_after_add(room);
    });
    // What the room's making left queued is synced away first.
    ASSERT_TRUE(gate->run(2));
    events();
    {
        std::lock_guard lock(backups->m);
        backups->shown.clear();
    }

    auto posted = b->post_with_mentions(room, "hello from B", {});
    ASSERT_TRUE(posted) << posted.error().message();
    ASSERT_TRUE(a_has_notice());
    ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(events(), std::vector<std::string>{"changed null"});
    with_a([&](state::Inner &inner) {
        auto list = inner.client->store().messages(room);
        ASSERT_TRUE(list);
        ASSERT_FALSE(list->empty());
        EXPECT_EQ(list->back().text, "hello from B");
    });
    {
        // The notification step's list is what the cycle shows.
        std::lock_guard lock(backups->m);
        ASSERT_FALSE(backups->shown.empty());
        EXPECT_EQ(backups->shown.back(),
                  (std::vector<notify::Notification>{{"a title", "a body"}}));
    }
    ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(events(), std::vector<std::string>{});
}

TEST_F(ChangeLoop, OfTwoErrorNoticesTheFirstIsShownAndNoSyncRuns) {
    with_a([](state::Inner &inner) {
        ::json::Sorted frames = ::json::Sorted::array();
        frames.push_back({{"t", "error"}, {"err", "first trouble"}});
        frames.push_back({{"t", "error"}, {"err", "second trouble"}});
        auto pushed = inner.client->request("testPush", {{"frames", frames}});
        ASSERT_TRUE(pushed) << pushed.error().message();
    });
    ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(events(), std::vector<std::string>{R"(error "first trouble")"});
    ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(events(), std::vector<std::string>{});
    with_a([](state::Inner &inner) { EXPECT_TRUE(inner.connected); });
}

TEST_F(ChangeLoop, ACommandThatClearsTheMarkShowsTheLossOnceAndReconnectsAtOnce) {
    // A day later: the reconnect cycle still does not thin; the next connected cycle does.
    gate->advance_wall(86'400'000);
    const auto thinned = thins();
    with_a([](state::Inner &inner) {
        inner.connected = false;
        inner.drafts_due = false;
        inner.work_due = false;
    });
    ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(events(), (std::vector<std::string>{
                            "connection " + lost,
                            R"(connection {"state":"connected","message":"connected again"})",
                            "changed null"}));
    with_a([](state::Inner &inner) {
        EXPECT_TRUE(inner.connected);
        EXPECT_TRUE(inner.drafts_due);
        EXPECT_TRUE(inner.work_due);
    });
    EXPECT_EQ(thins(), thinned);
    ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(thins(), thinned + 1);
    ASSERT_TRUE(gate->run(3));
    EXPECT_EQ(thins(), thinned + 1) << "at most once a day";
    EXPECT_EQ(events(), std::vector<std::string>{});
}

TEST_F(ChangeLoop, BackupsFollowTheirDueRules) {
    {
        std::lock_guard lock(backups->m);
        backups->on = true;
        backups->answer = {};
    }
    // No head and no attempt in this run: due at once; the written backup emits "changed".
    ASSERT_TRUE(gate->run(1));
    ASSERT_EQ(writes(), 1u);
    EXPECT_EQ(events(), std::vector<std::string>{"changed null"});
    // Not before 300,000 ms.
    gate->advance_wall(298'000);
    ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(writes(), 1u);
    ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(writes(), 2u);
    events();

    // With a head at the newest message: only a newer message makes it due.
    std::optional<std::int64_t> newest;
    with_a([&](state::Inner &inner) {
        auto n = inner.client->store().newest_message_at();
        ASSERT_TRUE(n && *n);
        newest = *n;
    });
    {
        std::lock_guard lock(backups->m);
        backups->head_at = newest;
    }
    gate->advance_wall(600'000);
    ASSERT_TRUE(gate->run(2));
    EXPECT_EQ(writes(), 2u);
    auto posted = b->post_with_mentions(room, "one more from B", {});
    ASSERT_TRUE(posted) << posted.error().message();
    ASSERT_TRUE(a_has_notice());
    ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(writes(), 3u);
    EXPECT_EQ(events(), (std::vector<std::string>{"changed null", "changed null"}));

    // Failures: a repeated text is shown once, the busy refusal never.
    {
        std::lock_guard lock(backups->m);
        backups->head_at.reset();
    }
    const std::pair<const char *, bool> answers[] = {
        {"the backup folder is full", true},
        {"the backup folder is full", false},
        {"a backup is running; try again in a moment", false},
        {"the backup folder is gone", true},
    };
    for (const auto &[text, shown] : answers) {
        {
            std::lock_guard lock(backups->m);
            backups->answer = std::unexpected(std::string(text));
        }
        gate->advance_wall(300'000);
        const auto before = writes();
        ASSERT_TRUE(gate->run(1));
        EXPECT_EQ(writes(), before + 1) << text;
        EXPECT_EQ(events(), shown ? std::vector<std::string>{"error " + json(text).dump()}
                                  : std::vector<std::string>{})
            << text;
    }
    std::lock_guard lock(backups->m);
    backups->on = false;
}

TEST_F(ChangeLoop, RestoredFilesComeBackWhileTheClientIsTakenOut) {
    const std::string folder = (dir->path() / "backup").string();
    using Answer = std::expected<std::vector<std::string>, std::string>;
    const std::pair<Answer, std::string> cases[] = {
        {Answer(std::vector<std::string>{"a.jpg", "b.pdf"}),
         R"(error "some files are not in the backup: a.jpg; b.pdf")"},
        {Answer(std::unexpected(std::string("the folder is gone"))),
         R"(error "the backup's files could not be brought back: the folder is gone")"},
        {Answer(std::vector<std::string>{}), "changed null"},
    };
    for (const auto &[answer, event] : cases) {
        {
            std::lock_guard lock(backups->m);
            backups->restore_answer = answer;
        }
        with_a([&](state::Inner &inner) { inner.restore_files_from = folder; });
        ASSERT_TRUE(gate->run(1));
        EXPECT_EQ(events(), std::vector<std::string>{event});
        with_a([](state::Inner &inner) {
            EXPECT_FALSE(inner.restore_files_from);
            EXPECT_FALSE(inner.backup_running);
        });
        std::lock_guard lock(backups->m);
        EXPECT_FALSE(backups->client_while_restoring);
        EXPECT_TRUE(backups->running_while_restoring);
        EXPECT_EQ(backups->refusal_while_restoring, "a backup is running; try again in a moment");
    }
    // Nothing to bring back: not called.
    ASSERT_TRUE(gate->run(1));
    {
        std::lock_guard lock(backups->m);
        EXPECT_EQ(backups->restores, 3);
        backups->flush_failure = "the backup key could not be shared: no room";
    }
    EXPECT_EQ(events(), std::vector<std::string>{});
    // Sharing the backup key: its failure is an "error".
    ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(events(),
              std::vector<std::string>{R"(error "the backup key could not be shared: no room")"});
}

TEST_F(ChangeLoop, TheRelayKilledAndBackOnTheSamePortAndDatabase) {
    ASSERT_TRUE(relay);
    relay.reset();
    wait_for_the_close();
    const auto drawn = gate->draws().size();
    const auto thinned = thins();
    ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(events(), std::vector<std::string>{"connection " + lost});
    with_a([](state::Inner &inner) { EXPECT_FALSE(inner.connected); });

    // The loss and eight failed attempts: waits of 1, 2, 4, 8, 16, 32, 60 and 60 s, each plus
    // the 125 ms of jitter, so each attempt comes at the first cycle after.
    for (int i = 0; i < 400 && gate->draws().size() < drawn + 9; ++i)
        ASSERT_TRUE(gate->run(1));
    auto draws = gate->draws();
    ASSERT_EQ(draws.size(), drawn + 9);
    const std::int64_t waits[] = {1, 2, 4, 8, 16, 32, 60, 60};
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(draws[drawn + i + 1] - draws[drawn + i], (waits[i] + 1) * 1000) << i;
    EXPECT_EQ(events(), std::vector<std::string>{}) << "one connection event for the loss";

    relay = start_relay("relay.db", true, port);
    ASSERT_EQ(relay->port(), port);
    int cycles = 0;
    bool back = false;
    while (!back && cycles++ < 70) {
        ASSERT_TRUE(gate->run(1));
        std::lock_guard lock(account().mutex);
        back = account().inner.connected;
    }
    ASSERT_TRUE(back);
    EXPECT_EQ(cycles, 61) << "the wait after the eighth failure";
    EXPECT_EQ(events(), (std::vector<std::string>{
                            R"(connection {"state":"connected","message":"connected again"})",
                            "changed null"}));
    EXPECT_EQ(gate->draws().size(), drawn + 9);
    EXPECT_EQ(thins(), thinned) << "never in a reconnect cycle";
}

TEST_F(ChangeLoop, TheSignInWaitsOnTheRelayWithoutTheAccountLock) {
    ASSERT_TRUE(relay);
    counting_server::SilentServer silent;
    ASSERT_NE(silent.port(), 0);
    // A's client now signs in at a relay that takes the connection and never answers it.
    with_a([&](state::Inner &inner) {
        client_at(inner, "http://127.0.0.1:" + std::to_string(silent.port()));
    });
    std::atomic<bool> cycle_done{false};
    std::thread cycle([&] {
        EXPECT_TRUE(gate->run(1));
        cycle_done = true;
    });
    for (int i = 0; i < 1000 && silent.taken() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(silent.taken(), 1u) << "the sign-in reached the silent relay";
    {
        // The cycle cannot end before the connection is closed, so getting the lock here shows
        // the sign-in waits without it. (Held across the wait, the lock would come free only
        // when the open gives up after 30 s.)
        state::AccountLock lock(account().mutex, std::defer_lock);
        for (int i = 0; i < 2000 && !lock.try_lock(); ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(lock.owns_lock()) << "the sign-in holds the account lock";
        EXPECT_FALSE(cycle_done);
        EXPECT_TRUE(account().inner.client);
    }
    auto rooms = app->call("rooms");
    ASSERT_TRUE(rooms) << rooms.error();
    EXPECT_TRUE(rooms->ok) << rooms->value;
    EXPECT_FALSE(cycle_done);
    silent.close_all();
    cycle.join();
    with_a([](state::Inner &inner) { EXPECT_FALSE(inner.connected); });
    EXPECT_EQ(events(), std::vector<std::string>{"connection " + lost});

    // Back at the real relay, the next attempt after the back-off signs in.
    with_a([&](state::Inner &inner) { client_at(inner, relay->base()); });
    ASSERT_TRUE(cycles_until_connected(10));
    EXPECT_EQ(events(), (std::vector<std::string>{
                            R"(connection {"state":"connected","message":"connected again"})",
                            "changed null"}));
}

// A command that signs in after the loop showed the loss: the loop's next cycle says "connected
// again" and syncs to catch up, as after its own sign-in.
TEST_F(ChangeLoop, ACommandsSignInAfterTheLossIsShownAsConnectedAgain) {
    ASSERT_TRUE(relay);
    ASSERT_FALSE(room.empty());
    relay.reset();
    wait_for_the_close();
    ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(events(), std::vector<std::string>{"connection " + lost});
    with_a([](state::Inner &inner) { EXPECT_FALSE(inner.connected); });

    relay = start_relay("relay.db", true, port);
    ASSERT_EQ(relay->port(), port);
    // Before the loop's next attempt is due, a rename signs in by itself.
    auto renamed = commands::rename_room(account(), room, "Renamed after the loss");
    ASSERT_TRUE(renamed) << renamed.error().text();
    with_a([](state::Inner &inner) { EXPECT_TRUE(inner.connected); });
    events();
    ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(events(), (std::vector<std::string>{
                            R"(connection {"state":"connected","message":"connected again"})",
                            "changed null"}));
    // Lost again, the loss shows again.
    relay.reset();
    wait_for_the_close();
    ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(events(), std::vector<std::string>{"connection " + lost});
    relay = start_relay("relay.db", true, port);
}

// Two commands that need the relay, signed out, at a relay that takes connections and never
// answers: one sign-in serves both, and while it waits a post, a command that needs no relay and
// a cycle of the loop go through. Its failure refuses both commands alike; the post goes out
// once with the loop's next sign-in at the relay.
TEST_F(ChangeLoop, CommandsSignedOutShareOneSignInThatHoldsNothingBehindIt) {
    ASSERT_TRUE(relay);
    ASSERT_FALSE(room.empty());
    b = relay_devices::connect(dir->path() / "b.db", relay->base(), *keys);
    ASSERT_TRUE(b);
    counting_server::SilentServer silent;
    ASSERT_NE(silent.port(), 0);
    with_a([&](state::Inner &inner) {
        client_at(inner, "http://127.0.0.1:" + std::to_string(silent.port()));
        net::Timing t;
        t.request = 10s;
        t.challenge = t.ready = t.open = 5min;
        inner.client->set_timing(t);
    });
    events();
    auto waiting_for_sign_in = [&] {
        std::lock_guard lock(account().mutex);
        return account().sign_ins.waiting;
    };
    // The two commands run on threads of their own, as the dispatcher runs them; the page's
    // calls below come from this thread, which runs the window.
    struct Call {
        const char *command;
        std::function<dispatcher::Result()> run;
        std::optional<dispatcher::Result> answer;
        std::thread thread;
        // Set once the answer is there; read while the thread runs.
        std::shared_ptr<std::atomic<bool>> answered = std::make_shared<std::atomic<bool>>(false);
    };
    std::vector<Call> calls;
    calls.push_back({"rename_room",
                     [] { return commands::rename_room(account(), room, "Renamed signed out"); },
                     {},
                     {}});
    calls.push_back({"create_room",
                     [] { return commands::create_room(account(), "Made signed out"); },
                     {},
                     {}});
    for (std::size_t i = 0; i < calls.size(); ++i) {
        Call &c = calls[i];
        c.thread = std::thread([&c] {
            c.answer = c.run();
            *c.answered = true;
        });
        if (i == 0) {
            for (int k = 0; k < 2000 && silent.taken() == 0; ++k)
                std::this_thread::sleep_for(10ms);
            EXPECT_EQ(silent.taken(), 1u) << "the first command's sign-in reached the relay";
        } else {
            for (int k = 0; k < 2000 && waiting_for_sign_in() < i; ++k)
                std::this_thread::sleep_for(10ms);
            EXPECT_EQ(waiting_for_sign_in(), i) << c.command << " waits for the sign-in";
        }
    }

    auto posted = app->call(
        "post",
        json{{"room", room}, {"text", "posted while signing in"}, {"mentions", json::array()}}
            .dump());
    EXPECT_TRUE(posted && posted->ok) << (posted ? posted->value.dump() : posted.error());
    auto delivery = [] { return deliveries_of("posted while signing in"); };
    EXPECT_EQ(delivery(), "waiting;");
    auto names = app->call("own_names", "{}");
    EXPECT_TRUE(names && names->ok) << (names ? names->value.dump() : names.error());
    // The post asked the loop to sign in at once: its cycle finds the sign-in under way and
    // ends without waiting for it or opening another.
    EXPECT_TRUE(gate->run(1));
    EXPECT_EQ(silent.taken(), 1u) << "one sign-in between the commands and the loop";
    for (const Call &c : calls)
        EXPECT_FALSE(*c.answered) << c.command << " answered before the sign-in ended";

    silent.close_all();
    for (Call &c : calls)
        c.thread.join();
    EXPECT_EQ(silent.taken(), 1u);
    std::vector<std::string> refusals;
    for (const Call &c : calls) {
        ASSERT_TRUE(c.answer && !*c.answer) << c.command << " was not refused";
        refusals.push_back(c.answer->error().text());
    }
    EXPECT_TRUE(refusals[0].starts_with("this device could not sign in: ")) << refusals[0];
    EXPECT_EQ(refusals[1], refusals[0]) << "the waiting command is refused as the signer is";
    with_a([](state::Inner &inner) { EXPECT_FALSE(inner.connected); });

    // At the relay again, the loop's next sign-in sends the post, once; the failed commands
    // changed nothing.
    with_a([&](state::Inner &inner) { client_at(inner, relay->base()); });
    account().reconnect_now = true;
    ASSERT_TRUE(cycles_until_connected(10));
    EXPECT_EQ(delivery(), "sent;");
    EXPECT_EQ(copies_at_b("posted while signing in"), 1) << "B got the post once";
    EXPECT_NE(b->store().room_name(room).value_or(std::nullopt),
              std::optional<std::string>("Renamed signed out"));
    ASSERT_TRUE(gate->run(1));
    events();
}

// A post made signed out answers before any sign-in, waiting; the loop's next cycle signs in
// and sends it, once.
TEST_F(ChangeLoop, APostMadeSignedOutGoesOutWithTheLoopsNextSignIn) {
    ASSERT_TRUE(relay);
    ASSERT_FALSE(room.empty());
    // B's connection ended with the relay it was made at.
    b = relay_devices::connect(dir->path() / "b.db", relay->base(), *keys);
    ASSERT_TRUE(b);
    with_a([](state::Inner &inner) {
        inner.client->disconnect();
        inner.connected = false;
    });
    auto delivery = [] { return deliveries_of("posted signed out"); };
    auto posted = app->call(
        "post",
        json{{"room", room}, {"text", "posted signed out"}, {"mentions", json::array()}}.dump());
    ASSERT_TRUE(posted) << posted.error();
    EXPECT_TRUE(posted->ok) << posted->value;
    // No cycle ran since: the answer came without a sign-in.
    EXPECT_EQ(delivery(), "waiting;");
    EXPECT_TRUE(account().reconnect_now);
    events();

    ASSERT_TRUE(gate->run(1));
    with_a([](state::Inner &inner) { EXPECT_TRUE(inner.connected); });
    EXPECT_FALSE(account().reconnect_now);
    EXPECT_EQ(delivery(), "sent;");
    EXPECT_EQ(copies_at_b("posted signed out"), 1) << "B got the post once";
    ASSERT_TRUE(gate->run(1));
    events();
}

TEST_F(ChangeLoop, TheProgramsThinningRunsOnceADayAndEmitsChangedOnlyAfterRemoving) {
    // Kept copies in a room of A's own store, sealed into their kept places; other files are
    // kept "0" on this device, so each is due at the next thinning.
    std::vector<std::filesystem::path> copies;
    auto keep_one = [&](const std::string &id) {
        with_a([&](state::Inner &inner) {
            store::Store &st = inner.client->store();
            store::Message m;
            m.id = id;
            m.room = "thin-room";
            m.author = kB;
            m.sent_at = gate->wall() - 1000;
            m.text = "a file";
            ASSERT_TRUE(store::insert_message(st.conn(), m, {}));
            auto path = keep::kept_path(st, "thin-room", "ref-" + id);
            ASSERT_TRUE(path);
            std::filesystem::create_directories(path->parent_path());
            auto f = files::File::create(*path);
            ASSERT_TRUE(f);
            auto sealed = files::encrypt(std::vector<std::uint8_t>(100, 'x'), *f);
            ASSERT_TRUE(sealed);
            message::FileRef file{
                "f.pdf",     "application/pdf",          100,
                "ref-" + id, encoding::hex(sealed->key), encoding::hex(sealed->sha256)};
            ASSERT_TRUE(store::insert_files(st.conn(), "thin-room", id, {file}));
            ASSERT_TRUE(st.mark_file_kept("thin-room", "ref-" + id, m.sent_at));
            copies.push_back(*path);
        });
    };
    with_a([](state::Inner &inner) {
        store::Store &st = inner.client->store();
        ASSERT_TRUE(st.create_room("thin-room", "Thin"));
        ASSERT_TRUE(keep::set_device_keep(st, keep::FileKind::Other, keep::KeepTime::zero()));
    });
    keep_one("thin-1");
    {
        std::lock_guard lock(backups->m);
        backups->real_thin = true;
    }

    // A day on, the next connected cycle thins: the copy goes and "changed" follows.
    gate->advance_wall(86'400'000);
    ASSERT_TRUE(gate->run(1));
    EXPECT_FALSE(std::filesystem::exists(copies[0]));
    EXPECT_EQ(events(), std::vector<std::string>{"changed null"});

    // Within the day nothing more is thinned.
    keep_one("thin-2");
    ASSERT_TRUE(gate->run(3));
    EXPECT_TRUE(std::filesystem::exists(copies[1]));
    EXPECT_EQ(events(), std::vector<std::string>{});

    // A failed thinning is reported, and not tried again within the day.
    gate->advance_wall(86'400'000);
    with_a([](state::Inner &inner) {
        ASSERT_TRUE(inner.client->store().set_local_setting("files.keep.files", ::json::Sorted(5)));
    });
    ASSERT_TRUE(gate->run(1));
    with_a([](state::Inner &inner) {
        ASSERT_TRUE(keep::set_device_keep(inner.client->store(), keep::FileKind::Other,
                                          keep::KeepTime::zero()));
    });
    EXPECT_EQ(events(), std::vector<std::string>{
                            R"(error "the thinning plan could not be made: store: the keep time )"
                            R"(files.keep.files is not stored as text")"});
    ASSERT_TRUE(gate->run(2));
    EXPECT_TRUE(std::filesystem::exists(copies[1]));
    EXPECT_EQ(events(), std::vector<std::string>{});

    // The next day it goes; the day after, with nothing to remove, nothing is emitted.
    gate->advance_wall(86'400'000);
    ASSERT_TRUE(gate->run(1));
    EXPECT_FALSE(std::filesystem::exists(copies[1]));
    EXPECT_EQ(events(), std::vector<std::string>{"changed null"});
    gate->advance_wall(86'400'000);
    const auto thinned = thins();
    ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(thins(), thinned + 1);
    EXPECT_EQ(events(), std::vector<std::string>{});

    // Not connected: the cycle reconnects and does not thin, however long it has been.
    gate->advance_wall(86'400'000);
    with_a([](state::Inner &inner) { inner.connected = false; });
    ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(thins(), thinned + 1);
    events();
    {
        std::lock_guard lock(backups->m);
        backups->real_thin = false;
    }
}

TEST_F(ChangeLoop, TheSyncCommandRunsThePassAndEmitsChanged) {
    with_a([](state::Inner &inner) { inner.room_sync_failures["gone-room"] = "it broke"; });
    auto answer = app->call("sync");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->ok) << answer->value;
    EXPECT_EQ(answer->value, nullptr);
    EXPECT_EQ(events(), std::vector<std::string>{"changed null"});
    with_a([](state::Inner &inner) { EXPECT_TRUE(inner.room_sync_failures.empty()); });

    // The pieces after the pass run in their order; their problems come out with the answering
    // texts before the linked-history ones, and the notifications are shown after the lock.
    std::vector<std::string> ran;
    std::vector<std::vector<notify::Notification>> shown;
    commands::SyncSteps steps;
    steps.pieces.keep_new_files = [&](state::AppState &) {
        ran.push_back("keep");
        return std::vector<std::pair<std::string, std::string>>{{"photo.jpg", "no space"}};
    };
    auto piece = [&](std::string name) {
        return [&ran, name](state::AppState &) {
            ran.push_back(name);
            return std::vector<std::string>{name + " trouble"};
        };
    };
    steps.pieces.ask_linked_history = piece("linked");
    steps.pieces.answer_asks = piece("answering");
    steps.pieces.fetch_answers = piece("taking in");
    steps.notifications.collect = [&](state::AppState &, state::Inner &) {
        ran.push_back("collect");
        return std::vector<notify::Notification>{{"t", "b"}};
    };
    steps.notifications.show = [&](state::AppState &, const std::vector<notify::Notification> &n) {
        EXPECT_TRUE(account().mutex.try_lock());
        account().mutex.unlock();
        shown.push_back(n);
    };
    auto done = commands::sync(*app->shell().state, steps);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(ran,
              (std::vector<std::string>{"keep", "linked", "answering", "taking in", "collect"}));
    EXPECT_EQ(shown, (std::vector<std::vector<notify::Notification>>{{{"t", "b"}}}));
    EXPECT_EQ(events(),
              (std::vector<std::string>{R"(error "the file photo.jpg could not be kept: no space")",
                                        R"(error "answering trouble")", R"(error "linked trouble")",
                                        R"(error "taking in trouble")", "changed null"}));
}

TEST_F(ChangeLoop, ARefusedDeviceEndsTheLoop) {
    relay.reset();
    wait_for_the_close();
    // The page's sync on the dead connection: its failure, nothing emitted, the mark cleared.
    // The client may have seen the connection end already, and then the sync's sign-in fails.
    auto answer = app->call("sync");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_FALSE(answer->ok);
    const std::string failed = answer->value.get<std::string>();
    EXPECT_TRUE(failed.starts_with("sync failed: ") ||
                failed.starts_with("this device could not sign in: "))
        << answer->value;
    EXPECT_EQ(events(), std::vector<std::string>{});
    with_a([](state::Inner &inner) { EXPECT_FALSE(inner.connected); });

    // A relay that no longer knows A: close code 4401 on connect.
    relay = start_relay("other.db", false, port);
    ASSERT_EQ(relay->port(), port);
    // The cycle starts and the loop ends in it: it never sleeps again.
    const int started = gate->started();
    EXPECT_FALSE(gate->run(1, 5s));
    EXPECT_EQ(gate->started(), started + 1);
    EXPECT_EQ(events(),
              (std::vector<std::string>{
                  "connection " + lost,
                  R"(connection {"state":"reconnecting","message":"this device could not sign in: )"
                  R"(this computer was removed from your account"})",
                  "changed null"}));
    EXPECT_FALSE(gate->run(1, 1500ms));
    EXPECT_EQ(gate->started(), started + 1);
    EXPECT_EQ(events(), std::vector<std::string>{});
    with_a([](state::Inner &inner) {
        EXPECT_FALSE(inner.connected);
        EXPECT_TRUE(inner.signed_out) << "the status does not say this computer was signed out";
        EXPECT_TRUE(inner.client.has_value());
    });
}

} // namespace
