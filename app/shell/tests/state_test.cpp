// The application state: app.json, the store key, the account's and the agents' stores, the
// set-up check, this device's half and the status answer.
#include "app/state/state.h"

#include "app/shell/lib.h"
#include "app/state/device.h"
#include "core/testing/test_support.h"
#include "desktop/bridge.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <latch>
#include <random>
#include <thread>

namespace {

using nlohmann::json;
using test_support::TempDir;

// Reads the bytes unchanged, so line ends can be compared exactly. A file that cannot be opened
// reads as empty text.
std::string read_text(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// text is on file before the next line of a test runs.
void write_text(const std::filesystem::path &p, const std::string &text) {
    std::ofstream(p, std::ios::binary) << text;
}

// A key store in memory: its key, or failures given by the test.
class MemoryKeys : public state::KeyStore {
public:
    // Empty stands for a key store that works but holds no key.
    std::optional<crypto::Secret> key;
    // While set, the call fails with exactly this text, and neither the key nor the count changes.
    std::optional<std::string> get_fails, set_fails;
    // Counts successful saves only, so a test can tell a key that was made from one that was
    // found.
    int sets = 0;
    std::expected<std::optional<crypto::Secret>, std::string> get() override {
        if (get_fails)
            return std::unexpected(*get_fails);
        // A missing key is a successful answer with nothing in it; the error side is kept for a
        // key store that fails.
        return key;
    }
    std::expected<void, std::string> set(std::span<const std::uint8_t> k) override {
        if (set_fails)
            return std::unexpected(*set_fails);
        ++sets;
        key = crypto::Secret(k.begin(), k.end());
        return {};
    }
};

// Runs the three readers over the same file. An absent file, an absent key and a null all give the
// default, and a wrong value under one key leaves the other readers unharmed: the blank server
// address fails only the server reader.
TEST(Settings, ReadingTheKeys) {
    TempDir dir;
    // The messages contain the full path, so the expected texts are put together from it.
    const std::string file = (dir.path() / "app.json").string();
    using Server = std::expected<std::optional<std::string>, std::string>;
    using Flag = std::expected<bool, std::string>;
    struct Case {
        std::optional<std::string> text; // none: no app.json
        Server server;
        Flag tray, restore;
    } cases[] = {
        {std::nullopt, std::nullopt, false, false},
        {"{}", std::nullopt, false, false},
        {R"({"server":null,"trayNoticeShown":null,"restoreUnfinished":null})", std::nullopt, false,
         false},
        {R"({"server":" wss://r.example \n","trayNoticeShown":true,"restoreUnfinished":false})",
         "wss://r.example", true, false},
        {"[]", std::unexpected("the app's settings file " + file + " is not a JSON object"),
         std::unexpected("the app's settings file " + file + " is not a JSON object"),
         std::unexpected("the app's settings file " + file + " is not a JSON object")},
        {R"({"server":"  "})",
         std::unexpected("the app's settings file " + file + " holds an empty server address"),
         false, false},
        {R"({"server":5,"trayNoticeShown":"yes","restoreUnfinished":1})",
         std::unexpected("the app's settings file " + file +
                         " holds a server address that is not text"),
         std::unexpected("the app's settings file " + file +
                         " holds a trayNoticeShown that is not true or false"),
         std::unexpected("the app's settings file " + file +
                         " holds a restoreUnfinished that is not true or false")},
    };
    for (const Case &c : cases) {
        // Without this the row that stands for no file would read the text of the row before it.
        std::filesystem::remove(file);
        if (c.text)
            write_text(file, *c.text);
        std::string name = c.text.value_or("(no file)");
        EXPECT_EQ(state::read_server_setting(dir.path()), c.server) << name;
        EXPECT_EQ(state::read_tray_notice_shown(dir.path()), c.tray) << name;
        EXPECT_EQ(state::read_restore_unfinished(dir.path()), c.restore) << name;
    }
    // Text that is not JSON names the file and the parser's reason.
    write_text(file, "{\"server\": ");
    // The object breaks off after its colon. Only the start of the message is compared, because
    // the rest is the parser's own wording.
    auto broken = state::read_settings(dir.path());
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("the app's settings file " + file + " is not JSON: "))
        << broken.error();
    // A folder in the way cannot be read.
    std::filesystem::remove(file);
    // A folder named app.json exists but gives no text, so it must not pass for an absent file and
    // its defaults.
    std::filesystem::create_directory(file);
    broken = state::read_settings(dir.path());
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("the app's settings file " + file)) << broken.error();
}

TEST(Settings, WritersKeepOtherKeysAndIndentInKeyOrder) {
    TempDir dir;
    // Neither folder exists, so the first write has to make both.
    auto profile = dir.path() / "deeper" / "profile";
    ASSERT_TRUE(state::write_restore_unfinished(profile, false)); // no file: made without the key
    EXPECT_EQ(read_text(profile / "app.json"), "{}\n");
    // Compact and out of key order, with keys the program does not use: the result below shows
    // that they survive and that the file is laid out anew.
    write_text(profile / "app.json", R"({"zeta":[1,{"b":2}],"alpha":"kept"})");
    // The spaces are written as given; it is the reader further down that trims them.
    ASSERT_TRUE(state::write_server_setting(profile, " wss://x.example "));
    ASSERT_TRUE(state::write_tray_notice_shown(profile));
    ASSERT_TRUE(state::write_restore_unfinished(profile, true));
    EXPECT_EQ(read_text(profile / "app.json"), R"({
  "alpha": "kept",
  "restoreUnfinished": true,
  "server": " wss://x.example ",
  "trayNoticeShown": true,
  "zeta": [
    1,
    {
      "b": 2
    }
  ]
}
)");
    EXPECT_EQ(state::read_server_setting(profile), "wss://x.example");
    // False takes the key out of the file instead of storing false, which the reader treats the
    // same way.
    ASSERT_TRUE(state::write_restore_unfinished(profile, false));
    auto now = state::read_settings(profile);
    ASSERT_TRUE(now);
    EXPECT_FALSE(now->contains("restoreUnfinished"));
    EXPECT_EQ((*now)["alpha"], "kept");
    // Only app.json is left in the folder: no temporary files stay behind.
    int files = 0;
    // A stray file adds 100, so the sum is 1 only when app.json is alone: app.json with one
    // leftover gives 101.
    for (auto &e : std::filesystem::directory_iterator(profile))
        files += e.path().filename() != "app.json" ? 100 : 1;
    EXPECT_EQ(files, 1);

    // A file that does not read is left as it is: nothing is written.
    write_text(profile / "app.json", "not json");
    // A writer reads the file before changing its key, so a file that does not parse stops it
    // before anything is overwritten.
    auto refused = state::write_tray_notice_shown(profile);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(" is not JSON: "), std::string::npos);
    EXPECT_EQ(read_text(profile / "app.json"), "not json");

    // A folder that cannot be made, and one that takes no files.
    write_text(dir.path() / "plain", "x");
    // "plain" is a file, so no folder can be made below it.
    auto no_folder = state::write_settings(dir.path() / "plain" / "sub", json::object());
    ASSERT_FALSE(no_folder);
    EXPECT_TRUE(no_folder.error().starts_with("the app's data folder " +
                                              (dir.path() / "plain" / "sub").string() +
                                              " could not be made: "))
        << no_folder.error();
    // /proc/self is a folder that accepts no new files. Reading finds no app.json there, which is
    // fine, so the failure comes from the write step.
    auto no_write = state::write_tray_notice_shown("/proc/self");
    ASSERT_FALSE(no_write);
    EXPECT_TRUE(no_write.error().starts_with(
        "the app's settings file /proc/self/app.json could not be written: "))
        << no_write.error();
}

// A writer killed at any moment leaves the old file or the new one, whole.
TEST(Settings, AKilledWriterLeavesAWholeFile) {
    TempDir dir;
    // Both values are large, to give the kill a real chance of landing inside a write, and differ
    // in length and content, so a cut or mixed file equals neither.
    json a = {{"server", "wss://a.example"}, {"pad", std::string(200000, 'a')}};
    json b = {{"server", "wss://b.example"}, {"pad", std::string(150000, 'b')}};
    ASSERT_TRUE(state::write_settings(dir.path(), a));
    // The fixed seed gives the same series of delays on every run.
    std::mt19937 random(7);
    for (int round = 0; round < 60; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child writes until it is killed. It begins with b, because a is already in the
            // file. A failed write ends it through _exit, which skips the exit handlers and
            // buffers copied from the parent.
            for (int i = 0;; ++i)
                if (!state::write_settings(dir.path(), i % 2 ? a : b))
                    _exit(3);
        }
        // Waits 0 to 19999 microseconds, so the kills fall at different points of the writing.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        // A child that ended by itself has exited with 3, meaning that a write failed; the round
        // would then say nothing about kills.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed";
        auto now = state::read_settings(dir.path());
        ASSERT_TRUE(now) << now.error();
        // Either value is right, as the kill may come before or after the replacement.
        EXPECT_TRUE(*now == a || *now == b) << "round " << round;
    }
}

// Two threads change different keys at the same moment, 100 times: neither writes back a file
// that lacks the other's change.
TEST(Settings, WritersAtOnceLoseNoWrite) {
    TempDir dir;
    int lost = 0;
    for (int round = 0; round < 100; ++round) {
        // Starts each round from an empty object. Otherwise restoreUnfinished from the round
        // before would hide a lost write.
        ASSERT_TRUE(state::write_settings(dir.path(), json::object()));
        // Lets both threads go only when both have arrived, so that their read-change-write
        // sequences overlap as much as possible.
        std::latch start(2);
        // Differs in every round, so an old address cannot pass for this round's write.
        const std::string server = "https://relay-" + std::to_string(round) + ".example";
        std::thread a([&] {
            start.arrive_and_wait();
            EXPECT_TRUE(state::write_server_setting(dir.path(), server));
        });
        std::thread b([&] {
            start.arrive_and_wait();
            EXPECT_TRUE(state::write_restore_unfinished(dir.path(), true));
        });
        a.join();
        b.join();
        auto now = state::read_settings(dir.path());
        ASSERT_TRUE(now) << now.error();
        // The defaults make an absent key count as lost instead of throwing.
        if (now->value("server", "") != server || !now->value("restoreUnfinished", false))
            ++lost;
    }
    EXPECT_EQ(lost, 0) << "rounds that lost a write";
}

// Whether a missing key is made or refused depends on is_new. For an existing store a fresh key
// would be useless, since its content was written under the old one.
TEST(StoreKey, FromTheKeyStore) {
    crypto::Secret kept(32, 7);
    struct Case {
        std::optional<crypto::Secret> key;
        std::optional<std::string> get_fails, set_fails;
        // True when the store is about to be created.
        bool is_new;
        std::optional<std::string> error; // none: a key
        // Whether the key must have been written to the key store by this call.
        bool saved;
    } cases[] = {
        {kept, {}, {}, false, {}, false},
        {kept, {}, {}, true, {}, false}, // a key found for a new store is used as it is
        {{},
         {},
         {},
         false,
         "the store key is missing from the OS key store; the local store cannot be opened",
         false},
        {{}, {}, {}, true, {}, true},
        {{},
         "the OS key store could not be opened for the store key: gone",
         {},
         true,
         "the OS key store could not be opened for the store key: gone",
         false},
        {{},
         {},
         "the store key could not be saved in the OS key store: full",
         true,
         "the store key could not be saved in the OS key store: full",
         false},
    };
    for (const Case &c : cases) {
        // A fresh keeper for each row, so that the save count starts at 0.
        MemoryKeys keys;
        keys.key = c.key;
        keys.get_fails = c.get_fails;
        keys.set_fails = c.set_fails;
        auto key = state::load_store_key_with(keys, c.is_new);
        if (c.error) {
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(key) << key.error();
        ASSERT_EQ(key->size(), 32u);
        if (c.key) {
            EXPECT_EQ(*key, *c.key);
        }
        // A key that was found is not written back.
        EXPECT_EQ(keys.sets, c.saved ? 1 : 0);
        // The key given out must be the one that was saved, or the next run could not open the
        // store made with it.
        if (c.saved) {
            EXPECT_EQ(*keys.key, *key);
        }
    }
}

// Opens one profile several times: first as new, then with the right key, with a wrong one and
// with none. The inner blocks close the store before the next opening.
TEST(Account, OpensCreatesAndRefuses) {
    TempDir dir;
    auto profile = dir.path() / "profile";
    MemoryKeys keys;
    {
        auto client = state::open_store_with(profile, "https://relay.example", keys);
        ASSERT_TRUE(client) << client.error();
        EXPECT_TRUE(std::filesystem::exists(profile / "store.db"));
        for (const char *name : {"files.keep.photos", "files.keep.files"}) {
            auto keep = client->store().local_setting(name);
            ASSERT_TRUE(keep && *keep) << name;
            EXPECT_EQ(**keep, "forever");
        }
        // A keep time already set stays.
        ASSERT_TRUE(client->store().set_local_setting("files.keep.files", json("30 days")));
    }
    {
        auto again = state::open_store_with(profile, "https://relay.example", keys);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(**again->store().local_setting("files.keep.files"), "30 days");
        // Still the one save of the first opening: the second one used the key it found.
        EXPECT_EQ(keys.sets, 1);
    }
    const std::string file = (profile / "store.db").string();
    MemoryKeys other;
    // Also 32 bytes long, so it is the content of the key that is refused and not its size.
    other.key = crypto::Secret(32, 9);
    auto wrong = state::open_store_with(profile, "https://relay.example", other);
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().starts_with("the local store " + file + " could not be opened: "))
        << wrong.error();
    MemoryKeys none;
    auto missing = state::open_store_with(profile, "https://relay.example", none);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "the store key is missing from the OS key store; the local store cannot be opened");
    // No replacement key is saved for a store that already exists.
    EXPECT_EQ(none.sets, 0);
}

// open_with gives a state even when the store does not open. The reason goes into store_failure
// and the client stays empty, so callers must look at the client before using it.
TEST(Account, OpenWithKeepsFailuresInside) {
    TempDir dir;
    MemoryKeys keys;
    auto fresh = state::AppState::open_with(dir.path(), keys);
    EXPECT_EQ(fresh->profile, dir.path());
    EXPECT_EQ(fresh->account->inner.server, state::default_server);
    EXPECT_TRUE(fresh->account->inner.client.has_value());
    EXPECT_FALSE(fresh->account->inner.store_failure);
    EXPECT_TRUE(fresh->attachments.focused);
    EXPECT_EQ(fresh->unread.load(), 0u);
    EXPECT_TRUE(fresh->notifications_available.load());
    EXPECT_FALSE(fresh->tray_notice_shown.load());
    // Ends the first state, and its open store with it, before the next case.
    fresh.reset();

    TempDir damaged;
    write_text(damaged.path() / "app.json", "[]");
    auto refused = state::AppState::open_with(damaged.path(), keys);
    EXPECT_FALSE(refused->account->inner.client.has_value());
    EXPECT_EQ(refused->account->inner.store_failure, "the app's settings file " +
                                                         (damaged.path() / "app.json").string() +
                                                         " is not a JSON object");
    EXPECT_EQ(refused->account->inner.server, state::default_server);
    // The keeper still holds the key saved by the first opening, so the settings alone stopped
    // this one, before any store was made.
    EXPECT_FALSE(std::filesystem::exists(damaged.path() / "store.db"));

    TempDir named;
    write_text(named.path() / "app.json", R"({"server":" https://mine.example "})");
    MemoryKeys failing;
    // The settings are good here and only the key store fails, so the server named in app.json
    // must still be kept.
    failing.get_fails = "the OS key store could not be opened for the store key: no bus";
    auto failed = state::AppState::open_with(named.path(), failing);
    EXPECT_EQ(failed->account->inner.server, "https://mine.example");
    EXPECT_EQ(failed->account->inner.store_failure,
              "the OS key store could not be opened for the store key: no bus");
}

// Five files lie in the agents' folder. One opens, one has a proper id but another key and is
// listed as a failure, and three are passed over because of their names.
TEST(Account, AgentsStoresByFileName) {
    TempDir dir;
    MemoryKeys keys;
    // Set in advance so that the agents' stores below can be made under the same key that
    // open_with will find.
    keys.key = crypto::Secret(32, 3);
    auto agents = dir.path() / "agents";
    std::filesystem::create_directories(agents);
    {
        auto made = store::Store::open(agents / "0123456789ab.db", *keys.key, false);
        ASSERT_TRUE(made) << made.error().message();
        auto other_key =
            store::Store::open(agents / "aaaaaaaaaaaa.db", crypto::Secret(32, 4), false);
        ASSERT_TRUE(other_key);
        // A sound store under the right key, so only its name can be the reason for leaving it
        // out.
        auto not_an_id = store::Store::open(agents / "not-an-agent.db", *keys.key, false);
        ASSERT_TRUE(not_an_id);
    }
    // The id is right but the extension is not.
    write_text(agents / "0123456789ab.txt", "notes");
    write_text(agents / "ABCDEF012345.db", "upper case is no agent id");
    auto state = state::AppState::open_with(dir.path(), keys);
    ASSERT_TRUE(state->account->inner.client.has_value())
        << state->account->inner.store_failure.value_or("");
    const auto &inner = state->account->inner;
    // Exact counts show that the skipped files appear neither as clients nor as failures.
    ASSERT_EQ(inner.agent_clients.size(), 1u);
    EXPECT_TRUE(inner.agent_clients.contains("0123456789ab"));
    ASSERT_EQ(inner.agent_failures.size(), 1u);
    EXPECT_TRUE(inner.agent_failures.at("aaaaaaaaaaaa")
                    .starts_with("this agent's key store could not be opened: "))
        << inner.agent_failures.at("aaaaaaaaaaaa");
}

// Follows one store from empty to set up. The person is reported only once both the identity and
// the account key exist, while the device half changes as soon as there is an identity.
TEST(Account, SetUpCheckAndDeviceHalf) {
    TempDir dir;
    MemoryKeys keys;
    auto state = state::AppState::open_with(dir.path(), keys);
    state::Inner &inner = state->account->inner;
    ASSERT_TRUE(inner.client.has_value());
    store::Store &store = inner.client->store();
    EXPECT_EQ(state::status_from_store(store).value(), std::nullopt);

    // No identity yet: a half made once per run from the computer's name.
    auto half = inner.device_half();
    ASSERT_TRUE(half) << half.error();
    // Guarantees at least one character before the 7-character ending, and keeps the subtraction
    // below from wrapping round.
    ASSERT_GE(half->size(), 8u);
    // The name part is cut to 17 characters, so with its ending a half has at most 24.
    EXPECT_EQ(half->substr(0, half->size() - 7),
              device::device_name_from(device::host_name()).substr(0, 17));
    EXPECT_EQ(device::shown_name(*half), half->substr(0, half->size() - 7)) << *half;
    // The second call must give the same half, not one with a new ending.
    EXPECT_EQ(inner.device_half().value(), *half);

    const std::string person = "00112233445566778899aabbccddeeff";
    ASSERT_TRUE(store.create_identity(person + "/laptop-a1b2c3"));
    // An identity without the account key still counts as not set up.
    EXPECT_EQ(state::status_from_store(store).value(), std::nullopt);
    // From here the half is what follows the slash in the stored identity, in place of the
    // generated one.
    EXPECT_EQ(inner.device_half().value(), "laptop-a1b2c3");
    ASSERT_TRUE(store.create_account_key());
    EXPECT_EQ(state::status_from_store(store).value(), person);

    // Without a client the generated half is given.
    state::Inner bare;
    // The half is also kept in generated_half, which is how later calls can repeat it.
    auto generated = bare.device_half();
    ASSERT_TRUE(generated);
    EXPECT_EQ(bare.generated_half, *generated);
}

// Compares whole strings because the order of the keys is part of the answer.
TEST(Status, JsonInItsKeyOrder) {
    state::Status plain;
    plain.server = "https://r.example";
    // A default status is at the login stage; fields that are not set are left out instead of
    // being written as null.
    EXPECT_EQ(state::status_json(plain), R"({"stage":"login","server":"https://r.example"})");
    state::Status full{.stage = state::Stage::ready,
                       .name = "Ada",
                       .nickname = "ada",
                       .server = "s",
                       .email = "a@example.org",
                       .message = "m",
                       .start_over_pending = true};
    EXPECT_EQ(state::status_json(full),
              R"({"stage":"ready","name":"Ada","nickname":"ada","server":"s",)"
              R"("email":"a@example.org","message":"m","startOverPending":true})");
    full.stage = state::Stage::signup;
    full.start_over_pending = false;
    // Parsed from here on, since only single keys matter.
    EXPECT_EQ(json::parse(state::status_json(full))["stage"], "signup");
    // False is expressed by leaving the key out.
    EXPECT_FALSE(json::parse(state::status_json(full)).contains("startOverPending"));
    full.stage = state::Stage::link;
    EXPECT_EQ(json::parse(state::status_json(full))["stage"], "link");
}

#ifdef QUENDAL_TEST_HOOKS
// The tray notice without a window system: the flag that cannot be remembered is reported
// through the event sink (test builds), and the notice is still tried, once per run.
TEST(TrayNotice, AFlagThatCannotBeRememberedIsReported) {
    // A row gives the profile, whether a notification is tried, and how the reported error begins;
    // an empty start means that no event may appear.
    struct Case {
        std::filesystem::path profile;
        bool tried;
        std::string error_start;
    };
    // One profile remembers an earlier notice, the other has settings that do not parse.
    TempDir shown_before, unreadable;
    write_text(shown_before.path() / "app.json", R"({"trayNoticeShown":true})");
    write_text(unreadable.path() / "app.json", "{");
    Case cases[] = {
        {"/proc/self", true,
         "\"the tray notice could not be remembered: the app's settings file /proc/self/app.json "
         "could not be written: "},
        {shown_before.path(), false, ""},
        {unreadable.path(), true,
         "\"the tray notice could not be remembered: the app's settings file " +
             (unreadable.path() / "app.json").string() + " is not JSON: "},
    };
    for (const Case &c : cases) {
        // The record outlives a row, so events of the row before would be counted again.
        desktop::clear_recorded_events();
        // Held outside the inner block, so that it can be examined after the shell is gone.
        std::shared_ptr<state::AppState> st = std::make_shared<state::AppState>();
        {
            lib::Shell shell;
            shell.data_dir = c.profile;
            shell.state = st;
            // Called twice on purpose: a second notice in the same run would record a second
            // error, and the count below would be 2.
            commands::show_tray_notice_once(shell);
            commands::show_tray_notice_once(shell);
        } // the pool's tasks end here; without a notifier showing fails
        // The flag starts as true and a failed showing clears it, so it tells whether one was
        // tried. In the profile that remembers the notice it stays true.
        EXPECT_EQ(st->notifications_available.load(), !c.tried) << c.profile;
        auto events = desktop::recorded_events();
        if (c.error_start.empty()) {
            EXPECT_TRUE(events.empty()) << c.profile;
            continue;
        }
        ASSERT_EQ(events.size(), 1u) << c.profile;
        EXPECT_EQ(events[0].event, "error");
        // The payload is JSON text, which is why the expected start opens with a quotation mark.
        EXPECT_TRUE(events[0].payload.starts_with(c.error_start)) << events[0].payload;
    }
    // Failing to remember the notice must leave the damaged settings as they were.
    EXPECT_EQ(read_text(unreadable.path() / "app.json"), "{");
}
#endif

} // namespace
