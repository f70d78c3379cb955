// The "Download my data" command on the program's state over a real store, with the folder
// dialog's test answers and temporary folders.
#include "app/commands/export/export_command.h"

#include "app/testing/computer_fixture.h"
#include "core/export/transcripts.h"
#include "core/testing/export_fixture.h"
#include "desktop/app.h"
#include "desktop/dialogs.h"

#include <gtest/gtest.h>

#include <future>

// The dialogs' test answers exist only in test builds.
#ifdef QUENDAL_TEST_HOOKS
namespace {

namespace fs = std::filesystem;
using desktop::DialogAnswer;
using export_fixture::quinn;
using snapshot_fixture::named_room;

// A device with an account key and filled rooms, ready to export. Members are destroyed in reverse
// order, so the computer goes away before peers_dir, the folder fill was given; keep that order of
// declaration.
class ExportCommand : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body, so the tests can use computer without
    // checking it first.
    void SetUp() override {
        ASSERT_EQ(computer_fixture::secret_service(), "") << "the Secret Service did not start";
        // The .invalid domain is reserved and does not resolve, so this relay cannot be reached by
        // accident.
        computer = computer_fixture::computer("https://relay.invalid");
        ASSERT_TRUE(computer->inner().client);
        auto &st = computer->store();
        ASSERT_TRUE(st.import_account_key(account_fixture::key_text(snapshot_fixture::my_key)));
        // The README is expected to call this device "desk", without the "-0a1b2c" ending.
        ASSERT_TRUE(st.create_identity(export_fixture::me + "/desk-0a1b2c"));
        export_fixture::fill(st, peers_dir, extras);
    }

    // Runs the command on a worker while this thread turns the main loop that answers dialogs.
    dispatcher::Result run() {
        // launch::async forces a real thread. A deferred task would not start until get, and the
        // polling below would never see it ready. The captured references stay valid because get
        // waits for the worker.
        auto done = std::async(std::launch::async, [&] {
            return commands::export_my_data(*computer->app->account, dialogs);
        });
        // A wait of zero seconds only polls, so this thread goes back to the main loop at once and
        // can answer the folder dialog.
        EXPECT_TRUE(desktop::iterate_until(
            [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            std::chrono::seconds(120)));
        return done.get();
    }

    // Must come before run. The answer stays queued until a folder dialog takes it.
    void choose(const fs::path &folder) {
        dialogs.set_test_answer(desktop::DialogKind::folder,
                                DialogAnswer::chosen({desktop::file_url(folder)}));
    }

    // Names directly inside dir, not those in its subfolders: a finished export counts as one
    // entry.
    std::set<std::string> entries(const fs::path &dir) {
        std::set<std::string> out;
        for (const auto &e : fs::directory_iterator(dir))
            out.insert(e.path().filename().string());
        return out;
    }

    test_support::TempDir peers_dir;
    export_fixture::Extras extras;
    std::unique_ptr<computer_fixture::Computer> computer;
    desktop::Dialogs dialogs{[] { return static_cast<GtkWindow *>(nullptr); }};
    test_support::TempDir chosen;
};

// Cancelling the picker is a successful answer with its own JSON, not an error.
TEST_F(ExportCommand, CancelledWritesNothing) {
    dialogs.set_test_answer(desktop::DialogKind::folder, DialogAnswer::cancelled());
    auto answer = run();
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->dump(), R"({"cancelled":true})");
    EXPECT_TRUE(entries(chosen.path()).empty());
}

TEST_F(ExportCommand, ARunningBackupRefusesBeforeThePicker) {
    choose(chosen.path());
    computer->inner().backup_running = true;
    auto refused = run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "a backup is running; try again in a moment");
    EXPECT_TRUE(entries(chosen.path()).empty());

    // The picker never opened: its answer still waits for the next export.
    computer->inner().backup_running = false;
    auto answer = run();
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(entries(chosen.path()).size(), 1u);
}

TEST_F(ExportCommand, AnswerInOrderWithFailedFiles) {
    auto kept = keep::kept_path(computer->store(), named_room, "ref-twin-a");
    ASSERT_TRUE(kept);
    // Spoils one sealed copy on disk. The export must still finish and report this file under
    // filesFailed.
    test_support::write_file(*kept, "not a sealed file any more");

    choose(chosen.path());
    auto answer = run();
    ASSERT_TRUE(answer) << answer.error().text();
    const auto names = entries(chosen.path());
    // Has to be fatal: the next line dereferences begin, which an empty set does not allow.
    ASSERT_EQ(names.size(), 1u);
    const std::string folder = (chosen / *names.begin()).string();
    ASSERT_TRUE(names.begin()->starts_with("quendal-data-"));
    // Compares the dumped text, so the order of the keys is checked as well as their values.
    EXPECT_EQ(
        answer->dump(),
        R"({"folder":")" + folder +
            R"(","rooms":2,"messages":12,"filesCopied":4,"filesMissing":2,"filesFailed":[)"
            R"({"name":"report.txt","reason":"the file is damaged: the last piece did not open: the file was cut off, changed or sealed with another key"}]})");
    // The README names the device by its shown name.
    std::ifstream readme(fs::path(folder) / "README.txt");
    // Three reads into the same string leave the third line of the README in it.
    std::string line;
    std::getline(readme, line);
    std::getline(readme, line);
    std::getline(readme, line);
    EXPECT_TRUE(line.starts_with("made on desk at ")) << line;
}

TEST_F(ExportCommand, ExportErrorsAreMadeReadable) {
    // Every name of the day taken.
    const std::string day = "quendal-data-" + data_export::utc_date(*commands::now_ms());
    fs::create_directory(chosen / day);
    // The plain name plus the suffixes -2 to -99 makes 1 + 98 = 99 folders, which uses up the
    // day's names.
    for (int n = 2; n <= 99; ++n)
        fs::create_directory(chosen / (day + "-" + std::to_string(n)));
    choose(chosen.path());
    auto refused = run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "choosing the export folder: there are already 99 exports "
                                      "from this day in the chosen folder");

    // A room named with Quinn's account id whose transcript cannot be written: the id in the
    // label becomes Quinn's label.
    test_support::TempDir other;
    // The id is 251 characters long. With "quinn-" and ".md" the file name reaches 6 + 251 + 3 =
    // 260 bytes, above the 255 that common Linux file systems allow, so writing the transcript
    // fails.
    const std::string long_id = "r" + std::string(250, 'z');
    snapshot_fixture::add_room(computer->store().conn(), long_id, quinn);
    choose(other.path());
    refused = run();
    ASSERT_FALSE(refused);
    const std::string text = refused.error().text();
    EXPECT_EQ(text.find(quinn), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("writing rooms/quinn-" + long_id + ".md: ")) << text;
    // An export that fails midway must leave nothing behind in the chosen folder.
    EXPECT_TRUE(entries(other.path()).empty());
}

} // namespace
#endif
