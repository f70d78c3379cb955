// The backup key shared between Ann's two computers over the stand-in relay: A signs up, B is
// linked with a code, both back up into the personal Dropbox folder of a temporary HOME. A new
// recovery key made on A reaches B, whose next backup rewrites its head under it.
#include "app/commands/account/backup_commands.h"
#include "app/commands/devices/link_device.h"
#include "app/commands/devices/link_pairing.h"
#include "app/commands/devices/link_wait.h"

#include "app/testing/computer_fixture.h"
#include "core/backup/folder.h"
#include "core/backup/recovery_key.h"
#include "core/records/json.h"
#include "crypto/crypto.h"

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

// Whether the head in `dir` opens with the recovery key's text.
bool backup_devices_head_opens(const fs::path &dir, const std::string &recovery) {
    // A text that does not parse fails the test through the EXPECT and makes the answer false
    // below, so the key is never dereferenced when it is missing.
    auto key = backup::RecoveryKey::parse(recovery);
    EXPECT_TRUE(key);
    const auto bytes = test_support::read_file(backup_folder::head_path(dir));
    // 28 bytes is the shortest sealed head: a 12-byte nonce and a 16-byte GCM tag around no text.
    // The check also keeps first(12) and subspan(12) in range when the file is missing or cut
    // short.
    if (!key || bytes.size() < 28)
        return false;
    crypto::ByteView all(bytes);
    // The nonce is stored in front, no additional data is bound, and the tag is checked on
    // opening. A wrong key therefore gives no value rather than garbage, which lets the test ask
    // the same question with the old key and expect false.
    return crypto::aes_gcm_open(key->backup_key(), all.first(12), {}, all.subspan(12)).has_value();
}

class BackupDevices : public ::testing::Test {
protected:
    void SetUp() override {
        // Variables that are not set are not noted, so TearDown leaves them unset.
        for (const char *name : {"HOME", "APPDATA", "LOCALAPPDATA"})
            if (const char *v = std::getenv(name))
                saved.emplace_back(name, v);
        ASSERT_EQ(computer_fixture::secret_service(), "") << "the Secret Service did not start";
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("APPDATA");
        ::unsetenv("LOCALAPPDATA");
        const fs::path dropbox = folders.path() / "Dropbox";
        fs::create_directories(dropbox);
        fs::create_directories(home.path() / ".dropbox");
        // Dropbox names its folder in ~/.dropbox/info.json. Turning the backup on with "personal"
        // leads through this entry to the temporary folder, which both computers share because
        // they run in one process with one HOME.
        std::ofstream(home.path() / ".dropbox" / "info.json")
            << ::json::write(::json::Sorted{{"personal", {{"path", dropbox.string()}}}});
        auto &browser = app_test::TestBrowser::get();
        // The test browser is shared by the whole process, so addresses left over from an earlier
        // test are taken out first.
        while (browser.next_url(0ms)) {
        }
        relay = sign_in_fixture::start_relay();
        ASSERT_NE(relay->port(), 0);
        a = computer_fixture::computer(relay->base());
        computer_fixture::make_account(*a, "ann", "ann.112", "Ann");
        // B gets no make_account: Ann's account exists already, so her sign-in here ends with a
        // pending link and not with a sign-up.
        b = computer_fixture::computer(relay->base());
        auto logged_in = computer_fixture::log_in(*b, "ann");
        ASSERT_TRUE(logged_in) << logged_in.error().text();
        ASSERT_TRUE(b->inner().pending_link) << "the sign-in left no pending link";
        b->inner().generated_half = "anns-laptop-0a1b2c";
        // This stands last because a failed ASSERT inside it leaves that function, not SetUp.
        link_b();
    }
    void TearDown() override {
        ::unsetenv("HOME");
        for (const auto &[name, value] : saved)
            ::setenv(name.c_str(), value.c_str(), 1);
    }

    // Runs `f` under the account's mutex. The plain `auto` returns its result by value, so nothing
    // handed back refers into the account after the lock is released.
    template <class F> auto with(Computer &c, F f) {
        std::lock_guard lock(c.app->account->mutex);
        return f(c.inner());
    }

    // A shows a code and waits; B types it; A approves the candidate.
    void link_b() {
        auto code = commands::link_show_code(*a->app);
        ASSERT_TRUE(code) << code.error().text();
        auto waiting = commands::link_wait(*a->app, commands::LinkWaitClock::system());
        ASSERT_TRUE(waiting) << waiting.error().text();
        // link_device runs on its own thread since it needs A's approval, which this thread gives
        // further down. The code's text is copied into the lambda.
        auto linking = std::async(std::launch::async, [this, text = code->get<std::string>()] {
            commands::LinkDeviceOptions options;
            options.keys = b->keys.get();
            return commands::link_device(*b->app, text, options);
        });
        // One deadline of 60 seconds covers both waits below, for the candidate and for the end of
        // A's waiting task.
        const auto until = std::chrono::steady_clock::now() + 60s;
        auto candidate = [] {
            for (const auto &e : desktop::recorded_events())
                if (e.event == "link" && e.payload.find("candidate") != std::string::npos)
                    return true;
            return false;
        };
        while (!candidate() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        // A return from here on still blocks in the future's destructor until link_device has
        // ended.
        ASSERT_TRUE(candidate()) << "no candidate reached A";
        auto approved = commands::link_approve(*a->app);
        ASSERT_TRUE(approved) << approved.error().text();
        auto linked = linking.get();
        ASSERT_TRUE(linked) << linked.error().text();
        // A's wait must have ended before a test begins, or it would still be working on the
        // account beside the test's own calls.
        while (commands::link_wait_tasks() != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(commands::link_wait_tasks(), 0u);
    }

    // The lock is held from the connecting to the end of the sync, as both work on the same
    // client.
    void sync(Computer &c) {
        state::AccountLock lock(c.app->account->mutex);
        ASSERT_TRUE(commands::connect_if_needed(lock));
        auto synced = c.inner().client->sync_all();
        ASSERT_TRUE(synced) << synced.error().message();
    }
    // The first check is for a read error, the second for a store that names no backup folder.
    // Both fail the test and give an empty path.
    fs::path dir_of(Computer &c) {
        return with(c, [](state::Inner &i) {
            auto dir = backup_folder::backup_dir(i.client->store());
            EXPECT_TRUE(dir && *dir);
            return dir && *dir ? **dir : fs::path();
        });
    }
    bool needs_rewrite(Computer &c) {
        return with(c, [](state::Inner &i) {
            auto r = backup_folder::head_needs_rewrite(i.client->store());
            EXPECT_TRUE(r) << r.error().message();
            return r.value_or(false);
        });
    }
    // The answer must hold the key and nothing else. An error or a missing key gives an empty
    // string, which the callers refuse with an ASSERT.
    std::string key_of(const dispatcher::Result &r) {
        EXPECT_TRUE(r) << r.error().text();
        if (!r)
            return {};
        auto j = nlohmann::json::parse(r->dump());
        EXPECT_EQ(j.size(), 1u) << j.dump();
        return j.value("key", std::string());
    }

    std::vector<std::pair<std::string, std::string>> saved;
    test_support::TempDir home, folders;
    // Members are destroyed in reverse order: the computers first, then the relay they talk to,
    // then the temporary folders.
    std::unique_ptr<test_support::RelayProcess> relay;
    std::unique_ptr<Computer> a, b;
};

TEST_F(BackupDevices, ANewKeyMadeOnOneComputerRewritesTheOthersHead) {
    const std::string first = key_of(commands::backup_turn_on(*a->app, "personal"));
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(commands::back_up_now(*a->app));

    // B takes the shared key: its turn-on shows none, and its head opens with A's key.
    sync(*b);
    auto on_b = commands::backup_turn_on(*b->app, "personal");
    ASSERT_TRUE(on_b) << on_b.error().text();
    EXPECT_EQ(on_b->dump(), "{}");
    ASSERT_TRUE(commands::back_up_now(*b->app));
    // Both computers back up into one Dropbox but each into a folder of its own, so B's head can
    // still be under the old key after A has changed it.
    const fs::path b_dir = dir_of(*b);
    EXPECT_NE(b_dir, dir_of(*a));
    EXPECT_TRUE(backup_devices_head_opens(b_dir, first));
    EXPECT_FALSE(needs_rewrite(*b));

    // A new key on A goes out; B, once synced, rewrites its head under it.
    const std::string second = key_of(commands::backup_new_recovery_key(*a->app));
    ASSERT_FALSE(second.empty());
    EXPECT_NE(second, first);
    // An empty pending key means that none waits to be sent, so B's next sync can fetch the new
    // one.
    EXPECT_FALSE(with(*a, [](state::Inner &i) {
        return commands::pending_backup_key(i.client->store()).value().has_value();
    })) << "the relay took the new key";
    // The question is answered from B's own store, which hears of the new key only through a sync.
    EXPECT_FALSE(needs_rewrite(*b)) << "not before B synced";
    sync(*b);
    EXPECT_TRUE(needs_rewrite(*b));
    ASSERT_TRUE(commands::back_up_now(*b->app));
    EXPECT_FALSE(needs_rewrite(*b));
    EXPECT_TRUE(backup_devices_head_opens(b_dir, second));
    // The head is replaced in the same folder, so the old key no longer opens it.
    EXPECT_FALSE(backup_devices_head_opens(b_dir, first));
}

} // namespace
#endif
