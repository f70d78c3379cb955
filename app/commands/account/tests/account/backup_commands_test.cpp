// The backup commands on Ann's signed-up computer over the stand-in relay: turning the backup
// on into the personal Dropbox folder of a temporary HOME or a picked folder, the status answer,
// a backup now, and sharing the new key setting, also when the relay drops "putSetting" and the
// program restarts before it came back.
#include "app/commands/account/backup_commands.h"

#include "app/shell/backup_steps.h"
#include "app/testing/computer_fixture.h"
#include "core/backup/folder.h"
#include "core/net/fields.h"
#include "core/records/json.h"
#include "desktop/app.h"
#include "desktop/dialogs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#ifdef QUENDAL_TEST_HOOKS
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using computer_fixture::Computer;

// Makes one text of either outcome, so a test compares success and failure the same way: a null
// answer reads "answer null", a refusal is its bare sentence.
std::string backup_text_of(const dispatcher::Result &r) {
    return r ? "answer " + r->dump() : r.error().text();
}

// Each test gets its own relay process, home folder and signed-in computer, so settings and keys
// never carry over from one test to the next.
class BackupCommands : public ::testing::Test {
protected:
    // Holds the account lock while f runs. Commands that take the whole app are called outside of
    // it, since they deal with the lock themselves.
    template <class F> auto with(F f) {
        std::lock_guard lock(a->app->account->mutex);
        return f(a->inner());
    }
    // Signs the computer in when it is not.
    void sign_in() {
        // connect_if_needed wants the lock object itself, which with() does not hand out.
        state::AccountLock lock(a->app->account->mutex);
        ASSERT_TRUE(commands::connect_if_needed(lock));
    }

    void SetUp() override {
        // Only variables that are set are remembered, so TearDown can tell a missing one from an
        // empty one.
        for (const char *name : {"HOME", "APPDATA", "LOCALAPPDATA"})
            if (const char *v = std::getenv(name))
                saved.emplace_back(name, v);
        ASSERT_EQ(computer_fixture::secret_service(), "") << "the Secret Service did not start";
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("APPDATA");
        ::unsetenv("LOCALAPPDATA");
        dropbox = folders.path() / "Dropbox";
        fs::create_directories(dropbox);
        // Only a "personal" entry exists, which is why "business" is refused later as a folder
        // that is gone.
        write_info(::json::write(::json::Sorted{{"personal", {{"path", dropbox.string()}}}}));
        auto &browser = app_test::TestBrowser::get();
        // The test browser is shared by the process, so addresses left over from an earlier test
        // are drained first.
        while (browser.next_url(0ms)) {
        }
        relay = sign_in_fixture::start_relay();
        ASSERT_NE(relay->port(), 0);
        // The relay has to be running by now, because the computer is built with its base address.
        a = computer_fixture::computer(relay->base());
        computer_fixture::make_account(*a, "ann", "ann.101", "Ann");
        sign_in();
    }
    void TearDown() override {
        ::unsetenv("HOME");
        // HOME was removed just before, so if it was not set at the start it stays unset instead
        // of pointing to the temporary folder.
        for (const auto &[name, value] : saved)
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    // Replaces the whole file, so a test can swap in a broken text while the computer runs.
    void write_info(const std::string &text) {
        fs::create_directories(home.path() / ".dropbox");
        std::ofstream(home.path() / ".dropbox" / "info.json", std::ios::trunc) << text;
    }
    // A failed command is reported here and gives a JSON null, on which contains() is false, so
    // the caller's checks fail without a crash.
    nlohmann::json answer_of(const dispatcher::Result &r) {
        EXPECT_TRUE(r) << r.error().text();
        return r ? nlohmann::json::parse(r->dump()) : nlohmann::json();
    }
    nlohmann::json status() { return answer_of(commands::backup_status(*a->app)); }
    // A relay request on A's connection; its "ok" value.
    ::json::Sorted relay_op(const std::string &op, ::json::Sorted body) {
        // Goes over the computer's own connection, so it needs a signed-in client. A transport
        // failure gives an empty object, while an error answer from the relay is reported as its
        // own failure.
        return with([&](state::Inner &i) {
            auto reply = i.client->request(op, std::move(body));
            EXPECT_TRUE(reply) << reply.error().message();
            if (!reply)
                return ::json::Sorted();
            EXPECT_FALSE(reply->err) << *reply->err;
            return reply->ok_value;
        });
    }
    // The body of the last "putSetting" the relay got; empty when none.
    std::string last_put() {
        auto last = relay_op("testLast", {{"op", "putSetting"}});
        return last.is_object() && last.contains("body") ? last["body"].get<std::string>()
                                                         : std::string();
    }
    // A read failure fails the test; none without a failure means that no key waits to be sent.
    std::optional<std::vector<std::uint8_t>> pending() {
        return with([](state::Inner &i) {
            auto p = commands::pending_backup_key(i.client->store());
            EXPECT_TRUE(p) << p.error();
            return p ? *p : std::nullopt;
        });
    }
    dispatcher::Result pick(desktop::DialogAnswer answer) {
        dialogs.set_test_answer(desktop::DialogKind::folder, std::move(answer));
        // The command waits for the dialog's answer while the desktop loop has to turn, so it runs
        // on another thread and this one drives the loop, for up to 60 seconds.
        auto done = std::async(std::launch::async,
                               [&] { return commands::backup_pick_folder(*a->app, dialogs); });
        EXPECT_TRUE(desktop::iterate_until(
            [&] { return done.wait_for(0s) == std::future_status::ready; }, 60s));
        return done.get();
    }

    std::vector<std::pair<std::string, std::string>> saved;
    // Members are destroyed in reverse order, so the computer and the relay go before the
    // temporary folders they may still use.
    test_support::TempDir home, folders;
    fs::path dropbox;
    std::unique_ptr<test_support::RelayProcess> relay;
    std::unique_ptr<Computer> a;
    // The dialogs ask this function for their parent window; null means there is none in the
    // tests.
    desktop::Dialogs dialogs{[] { return static_cast<GtkWindow *>(nullptr); }};
};

TEST_F(BackupCommands, TurningOnAnswersTheKeyOnceAndSharesIt) {
    auto on = answer_of(commands::backup_turn_on(*a->app, "personal"));
    ASSERT_TRUE(on.contains("key")) << on.dump();
    // A size of one also proves that no "settingError" came with the key.
    EXPECT_EQ(on.size(), 1u) << on.dump();
    EXPECT_EQ(on["key"].get<std::string>().size(), 39u);
    EXPECT_FALSE(pending()) << "the relay took the key setting";
    // Kept as the reference: the later checks tell by this body whether a different key was sent.
    const std::string sent = last_put();
    EXPECT_FALSE(sent.empty());
    EXPECT_EQ(nlohmann::json::parse(relay_op("testLast", {{"op", "putSetting"}}).dump())["name"],
              "backup.key");

    EXPECT_EQ(backup_text_of(commands::backup_turn_on(*a->app, "personal")),
              "backup is already on; turn it off or make a new recovery key");
    EXPECT_EQ(backup_text_of(commands::backup_turn_off(*a->app)), "answer null");
    EXPECT_EQ(backup_text_of(commands::backup_turn_on(*a->app, "personal")), "answer {}")
        << "the key is kept: none is shown again";
    // Still the first body, so turning the backup off and on sent no differently sealed key.
    EXPECT_EQ(last_put(), sent);

    // A new recovery key is shown and shared.
    auto made = answer_of(commands::backup_new_recovery_key(*a->app));
    ASSERT_TRUE(made.contains("key")) << made.dump();
    EXPECT_NE(made["key"], on["key"]);
    // The new recovery key must reach the relay as a new body, or the other devices would keep the
    // old one.
    EXPECT_NE(last_put(), sent);
    EXPECT_FALSE(pending());
}

TEST_F(BackupCommands, TurnOnRefusals) {
    struct Case {
        std::optional<std::string> kind;
        std::string text;
    };
    // A missing kind and an empty one both mean "the picked folder", and none has been picked.
    // "Personal\n" shows that kinds are matched exactly, by case too, and that the message escapes
    // the newline rather than printing it.
    const Case cases[] = {
        {std::nullopt, "choose a folder for the backup first"},
        {"", "choose a folder for the backup first"},
        {"business", "that Dropbox folder is no longer there"},
        {"Personal\n", "unknown Dropbox account \"Personal\\n\""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(backup_text_of(commands::backup_turn_on(*a->app, c.kind)), c.text)
            << c.kind.value_or("(none)");
    // Setting the flag by hand stands for a running backup, so the refusals don't depend on
    // timing.
    with([](state::Inner &i) { i.backup_running = true; });
    EXPECT_EQ(backup_text_of(commands::backup_turn_on(*a->app, "personal")),
              "a backup is running; try again in a moment");
    EXPECT_EQ(backup_text_of(commands::backup_new_recovery_key(*a->app)),
              "a backup is running; try again in a moment");
    EXPECT_EQ(backup_text_of(commands::back_up_now(*a->app)),
              "a backup is running; try again in a moment");
    with([](state::Inner &i) { i.backup_running = false; });
    // None of the refused calls may have turned the backup on.
    EXPECT_FALSE(status()["on"].get<bool>());
}

TEST_F(BackupCommands, ADroppedPutSettingIsAnsweredOnceAndTheKeyStillGoesOutAfterARestart) {
    // Armed before the command, so the first "putSetting" of the new key is the one that gets
    // lost.
    relay_op("testDrop", {{"op", "putSetting"}});
    auto on = answer_of(commands::backup_turn_on(*a->app, "personal"));
    ASSERT_TRUE(on.contains("key")) << on.dump();
    // Key and error come in one answer: the user must see the key even though sharing it failed,
    // because it is not shown again.
    ASSERT_TRUE(on.contains("settingError")) << on.dump();
    EXPECT_TRUE(on["settingError"].get<std::string>().starts_with(
        "the recovery key could not be shared with your other devices: "))
        << on.dump();
    EXPECT_TRUE(status()["on"].get<bool>());
    // The exact bytes are kept, to show below that retries and a restart send this same body and
    // don't seal the key anew.
    const auto body = pending();
    ASSERT_TRUE(body) << "the sealed key waits in the store";
    EXPECT_FALSE(with([](state::Inner &i) { return i.connected; }));
    // None means there is nothing to report. The drop also ended the connection, so the flush
    // leaves the key waiting.
    EXPECT_EQ(commands::flush_backup_setting(*a->app), std::nullopt) << "not tried unconnected";

    // The same failure again is not reported again.
    sign_in();
    // A drop is used up by one "putSetting", so it is armed again for this second failure.
    relay_op("testDrop", {{"op", "putSetting"}});
    EXPECT_EQ(commands::flush_backup_setting(*a->app), std::nullopt);
    EXPECT_EQ(pending(), body);

    // The program quits before the relay took it; the next run sends the same body.
    a->restart();
    // The waiting body lives in the store, not in memory, so it outlasts the program.
    EXPECT_EQ(pending(), body);
    sign_in();
    EXPECT_EQ(commands::flush_backup_setting(*a->app), std::nullopt);
    EXPECT_FALSE(pending());
    // The relay receives the stored bytes as base64, so they are encoded before comparing.
    EXPECT_EQ(last_put(), net::b64(*body));
}

// The change loop sends a pending key on every pass; a new key's failed sharing must still be
// answered by the command that made the key, not reported by the loop where the page misses it.
TEST_F(BackupCommands, ANewKeysFailedSharingIsAnsweredWhileTheLoopSendsToo) {
    ASSERT_TRUE(answer_of(commands::backup_turn_on(*a->app, "personal")).contains("key"));
    // Which side sends first is a matter of timing, so the race is run eight times.
    for (int round = 0; round < 8; ++round) {
        // What the last round left pending goes out first.
        sign_in();
        EXPECT_EQ(commands::flush_backup_setting(*a->app), std::nullopt);
        // With a key still waiting, the loop's first pass would use up the drop meant for the new
        // key, so the round must start with nothing pending.
        ASSERT_FALSE(pending()) << round;
        relay_op("testDrop", {{"op", "putSetting"}});
        // The loop's passes, as fast as they come, while the key is made.
        std::atomic<bool> stop = false;
        std::atomic<int> loop_reports = 0;
        // Counts the passes that had something to report; a single one would mean the loop took
        // the failure away from the command.
        std::thread loop([&] {
            while (!stop)
                if (commands::flush_backup_setting(*a->app))
                    ++loop_reports;
        });
        // answer_of only records failures and does not leave the test, so the join below is always
        // reached on this path; destroying a thread that was not joined would end the whole
        // program.
        auto made = answer_of(commands::backup_new_recovery_key(*a->app));
        stop = true;
        loop.join();
        EXPECT_TRUE(made.contains("key")) << made.dump();
        // A missing "settingError" becomes an empty text, which fails the prefix check instead of
        // throwing.
        EXPECT_TRUE(made.value("settingError", std::string())
                        .starts_with("the recovery key could not be shared with your other "
                                     "devices: "))
            << round << ": " << made.dump();
        EXPECT_EQ(loop_reports, 0) << round;
    }
}

TEST_F(BackupCommands, TheStatusAnswer) {
    // Off, with a failure still recorded: nothing of it shows.
    with([](state::Inner &i) {
        ASSERT_TRUE(i.client->store().set_local_setting(
            backup_folder::last_error_setting, ::json::Sorted{{"reason", "disk full"}, {"at", 5}}));
    });
    // Compared as one text, so the order of the fields and the absence of "stop" are checked as
    // well.
    const std::string off =
        R"({"on":false,"lastAt":null,"bytes":0,"dropboxFolders":[{"kind":"personal",)"
        R"("name":"Dropbox · Personal"}],"sameDisk":false,"warning":false})";
    EXPECT_EQ(commands::backup_status(*a->app)->dump(), off);
    // With the backup off, being the account's only device is what raises the warning; turning the
    // backup on clears it below.
    with([](state::Inner &i) { i.own_device_count = 1; });
    EXPECT_TRUE(status()["warning"].get<bool>());

    // On in Dropbox, written once.
    ASSERT_TRUE(commands::backup_turn_on(*a->app, "personal"));
    EXPECT_EQ(backup_text_of(commands::back_up_now(*a->app)), "answer null");
    auto s = status();
    EXPECT_TRUE(s["on"].get<bool>());
    EXPECT_EQ(s["place"], "Dropbox · Personal");
    EXPECT_EQ(s["folderName"], "Dropbox");
    EXPECT_TRUE(s["lastAt"].is_number()) << s.dump();
    EXPECT_GT(s["bytes"].get<std::uint64_t>(), 0u);
    EXPECT_FALSE(s.contains("stop")) << s.dump();
    EXPECT_FALSE(s["warning"].get<bool>());

    // A picked folder on the same disk as the profile.
    ASSERT_TRUE(commands::backup_turn_off(*a->app));
    // Turning the backup off leaves no place to write to, so a manual backup is refused instead of
    // going to the old Dropbox folder.
    EXPECT_EQ(backup_text_of(commands::back_up_now(*a->app)), "the backup is off");
    const fs::path usb = folders.path() / "usb";
    fs::create_directories(usb);
    // The folder comes back as a file URL from the dialog, while the answer carries the plain path
    // and the last part as its name.
    auto picked = pick(desktop::DialogAnswer::chosen({desktop::file_url(usb)}));
    EXPECT_EQ(backup_text_of(picked), R"(answer {"folderName":"usb","sameDisk":true,"path":)" +
                                          nlohmann::json(usb.string()).dump() + "}");
    // Cancelling must not forget the earlier pick: the next line turns the backup on without a
    // kind and still lands in "usb".
    EXPECT_EQ(backup_text_of(pick(desktop::DialogAnswer::cancelled())), "no folder was chosen");
    // The answer is empty because the key from the Dropbox round was kept.
    EXPECT_EQ(backup_text_of(commands::backup_turn_on(*a->app, std::nullopt)), "answer {}");
    s = status();
    EXPECT_EQ(s["place"], "usb");
    EXPECT_EQ(s["folderName"], "usb");
    EXPECT_TRUE(s["sameDisk"].get<bool>());

    // A broken info.json: the status still answers.
    write_info("{\"personal\":");
    s = status();
    EXPECT_EQ(s["dropboxFolders"], nlohmann::json::array());
    EXPECT_TRUE(
        s["dropboxError"].get<std::string>().starts_with("the Dropbox folder could not be read: "))
        << s.dump();
    EXPECT_EQ(s["place"], "usb");
}

TEST_F(BackupCommands, TheChangeLoopsStepsReadTheRealBackup) {
    change_loop::Steps steps;
    lib::set_backup_steps(steps);
    const auto &b = steps.backup;
    // Calling an unset std::function throws, so a step that was not wired stops the test here.
    ASSERT_TRUE(b.folder_backup_on && b.backup_dir && b.head_written_at && b.head_needs_rewrite &&
                b.changed_in_place && b.write_folder_backup && steps.flush_backup_setting &&
                steps.restore_files_from_folder);
    EXPECT_FALSE(b.thin_now) << "thinning is wired with the storage steps";
    // A room with one message gives the backup something to hold; the same pass checks that the
    // step reads "off" before the backup is turned on.
    const std::string room = with([&](state::Inner &i) {
        auto r = i.client->create_room("Notes");
        EXPECT_TRUE(r) << r.error().message();
        auto posted = i.client->post_with_mentions(r.value_or(""), "first", {});
        EXPECT_TRUE(posted) << posted.error().message();
        EXPECT_FALSE(b.folder_backup_on(i.client->store()).value());
        return r.value_or("");
    });

    ASSERT_TRUE(commands::backup_turn_on(*a->app, "personal"));
    auto written = b.write_folder_backup(*a->app, 10'000);
    ASSERT_TRUE(written) << written.error();
    with([&](state::Inner &i) {
        store::Store &st = i.client->store();
        EXPECT_TRUE(b.folder_backup_on(st).value());
        auto dir = b.backup_dir(st);
        // Two layers are checked: reading the setting worked, and a folder is set.
        ASSERT_TRUE(dir && *dir);
        // The backup sits one level below "quendal-backup", so the parent is compared and the last
        // folder's name is left open.
        EXPECT_EQ((*dir)->parent_path(), dropbox / "quendal-backup");
        EXPECT_TRUE(b.head_written_at(**dir));
        EXPECT_FALSE(b.head_needs_rewrite(st).value());
        EXPECT_FALSE(b.changed_in_place(st).value());

        // An edit in place counts as news for the next backup.
        ASSERT_TRUE(st.conn().exec("UPDATE messages SET text = 'edited'"));
        EXPECT_TRUE(b.changed_in_place(st).value());

        auto files = steps.restore_files_from_folder(st, **dir, 20'000);
        ASSERT_TRUE(files) << files.error();
        // The one message posted has no file attached, so nothing is there to restore.
        EXPECT_TRUE(files->empty());
    });
    with([](state::Inner &i) { i.backup_running = true; });
    // The loop's step obeys the same running flag as the commands and gives the same sentence.
    EXPECT_EQ(b.write_folder_backup(*a->app, 30'000).error(),
              "a backup is running; try again in a moment");
    with([](state::Inner &i) { i.backup_running = false; });
    ASSERT_TRUE(b.write_folder_backup(*a->app, 30'000));
    // The second backup took in the edit, so it no longer counts as news.
    with([&](state::Inner &i) { EXPECT_FALSE(b.changed_in_place(i.client->store()).value()); });
    EXPECT_FALSE(room.empty());
}

TEST(HeadWrittenAt, WholeSecondsAndMillisecondsOrNone) {
    test_support::TempDir dir;
    // No head file has been written yet, so there is no time to give.
    EXPECT_EQ(commands::head_written_at(dir.path()), std::nullopt);
    std::ofstream(backup_folder::head_path(dir.path())) << "sealed";
    // 1'700'000'000'123'456'789 ns is 1'700'000'000'123 ms with 456'789 ns left over, which the
    // expected value drops. The conversion is needed because file times use their own clock.
    const auto at =
        std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(
            std::chrono::nanoseconds(1'700'000'000'123'456'789)));
    fs::last_write_time(backup_folder::head_path(dir.path()), at);
    EXPECT_EQ(commands::head_written_at(dir.path()), 1'700'000'000'123);
    // Five seconds before 1970 would be a negative time; the answer is none instead.
    fs::last_write_time(backup_folder::head_path(dir.path()),
                        std::chrono::file_clock::from_sys(
                            std::chrono::sys_time<std::chrono::seconds>(std::chrono::seconds(-5))));
    EXPECT_EQ(commands::head_written_at(dir.path()), std::nullopt);
}

} // namespace
#endif
