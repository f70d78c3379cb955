// The native folder picker as commands use it, with the dialogs' test answers, on a worker while
// the main loop runs.
#include "app/common/commands.h"
#include "app/testing/app_fixture.h"
#include "desktop/app.h"
#include "desktop/dialogs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

// The dialogs' test answers exist only in test builds.
#ifdef QUENDAL_TEST_HOOKS
namespace {

using desktop::DialogAnswer;
using Picked = std::expected<std::optional<std::filesystem::path>, std::string>;

// The picker runs on a worker while this thread turns the main loop until `done` is set or 20
// seconds have passed. The worker writes `got` before `done`, and the join comes before the read,
// so `got` needs no lock.
Picked pick(desktop::Dialogs &dialogs, DialogAnswer answer) {
    dialogs.set_test_answer(desktop::DialogKind::folder, std::move(answer));
    std::optional<Picked> got;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        got = commands::pick_folder_dialog(dialogs);
        done = true;
    });
    desktop::iterate_until([&] { return done.load(); }, std::chrono::seconds(20));
    worker.join();
    return *got;
}

TEST(FolderPicker, ChosenCancelledAndUnusable) {
    auto &app = app_fixture::App::get();
    ASSERT_TRUE(app.started()) << app.failure();
    // The dialogs get a function for their parent window; here it gives null, so the picker has no
    // parent.
    desktop::Dialogs dialogs([] { return static_cast<GtkWindow *>(nullptr); });

    // The answer is a URI and the result a path, so %20 has to come back as a space.
    auto chosen = pick(dialogs, DialogAnswer::chosen({"file:///tmp/my%20backups"}));
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(*chosen, std::filesystem::path("/tmp/my backups"));

    // Cancelling is not an error: the outer value is present and the optional inside it is empty,
    // hence the two checks.
    auto cancelled = pick(dialogs, DialogAnswer::cancelled());
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_FALSE(*cancelled);

    auto remote = pick(dialogs, DialogAnswer::chosen({"sftp://host/folder"}));
    ASSERT_FALSE(remote);
    EXPECT_TRUE(remote.error().starts_with("the chosen folder could not be used: "))
        << remote.error();

    auto closed = pick(dialogs, DialogAnswer::closed());
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "the folder picker closed unexpectedly");
}

} // namespace
#endif
