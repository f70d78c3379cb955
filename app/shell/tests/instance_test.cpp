// One run per profile: the lock, the hand-over to the holder, and what a dead run leaves behind.
#include "app/shell/instance.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A profile folder for one test. The tests declare it before their Instance, so it is destroyed
// last, once the lock and the socket inside it have been let go.
struct Folder {
    Folder() : path(test_support::make_temp_dir("quendal-instance")) {}
    ~Folder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// Runs hand_over on a thread while this thread runs the main context, as the holder's loop does.
std::expected<void, std::string> hand_over_while_running(const fs::path &dir,
                                                         std::chrono::milliseconds timeout) {
    // hand_over blocks until it is answered or times out, so it needs its own thread: the answer
    // depends on the main context that this thread runs. Capturing by reference holds because the
    // loop below outlasts the task.
    auto done = std::async(std::launch::async, [&] { return instance::hand_over(dir, timeout); });
    // FALSE makes each iteration return at once. A blocking one could sleep on after the hand-over
    // has finished, since a finished future does not wake the context.
    while (done.wait_for(0ms) != std::future_status::ready)
        g_main_context_iteration(nullptr, FALSE);
    return done.get();
}

TEST(Instance, TheLockIsHeldByOneHolderAtATime) {
    Folder folder;
    // Neither level exists yet, so claim has to make both.
    fs::path dir = folder.path / "profile" / "deeper";
    auto first = instance::Instance::claim(dir);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(*first);
    EXPECT_TRUE(fs::exists(dir / instance::lock_name));
    auto second = instance::Instance::claim(dir);
    ASSERT_TRUE(second) << second.error();
    // A held profile is no error: claim succeeds and gives an empty pointer.
    EXPECT_FALSE(*second);
    // Another profile is not held.
    auto other = instance::Instance::claim(folder.path / "other");
    ASSERT_TRUE(other) << other.error();
    EXPECT_TRUE(*other);
    // Destroying the holder releases the lock within the same process.
    first->reset();
    auto again = instance::Instance::claim(dir);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(*again);
}

TEST(Instance, AFolderThatCannotBeMadeFails) {
    Folder folder;
    // A plain file where a parent folder is needed makes the creation fail whatever rights the
    // tests run with.
    std::ofstream(folder.path / "file") << "x";
    auto claimed = instance::Instance::claim(folder.path / "file" / "profile");
    ASSERT_FALSE(claimed);
    EXPECT_TRUE(claimed.error().starts_with("the app's data folder could not be locked: "))
        << claimed.error();
}

TEST(Instance, ALaterStartIsHandedToTheHolder) {
    Folder folder;
    auto held = instance::Instance::claim(folder.path);
    ASSERT_TRUE(held && *held);
    std::atomic<int> shown = 0;
    auto heard = (*held)->listen([&] { ++shown; });
    ASSERT_TRUE(heard) << heard.error();
    struct stat st {};
    ASSERT_EQ(::stat((folder.path / instance::socket_name).c_str(), &st), 0);
    // The mask leaves only the permission bits: the owner alone may read and write the socket.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The second round shows that the holder goes on listening after it has answered once.
    for (int i = 1; i <= 2; ++i) {
        auto handed = hand_over_while_running(folder.path, 10s);
        ASSERT_TRUE(handed) << handed.error();
        EXPECT_EQ(shown.load(), i);
    }
    // The holder's end takes its socket away: nobody answers then.
    held->reset();
    EXPECT_FALSE(fs::exists(folder.path / instance::socket_name));
    auto handed = hand_over_while_running(folder.path, 300ms);
    ASSERT_FALSE(handed);
    EXPECT_TRUE(handed.error().starts_with("the running quendal did not answer: "))
        << handed.error();
}

TEST(Instance, ASocketLeftByADeadRunIsReplaced) {
    Folder folder;
    // What a killed run leaves: the socket's file with nobody listening on it.
    {
        // bind makes the socket's file, and close does not remove it; without a call to listen,
        // connections to it are refused.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = (folder.path / instance::socket_name).string();
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    // The file alone does not count as a running program: the hand-over still fails once its 200
    // ms are over.
    auto refused = hand_over_while_running(folder.path, 200ms);
    EXPECT_FALSE(refused);
    auto held = instance::Instance::claim(folder.path);
    ASSERT_TRUE(held && *held);
    int shown = 0;
    // bind fails on a path that exists, so listen succeeds only if the leftover file is taken away
    // first.
    ASSERT_TRUE((*held)->listen([&] { ++shown; }));
    auto handed = hand_over_while_running(folder.path, 10s);
    ASSERT_TRUE(handed) << handed.error();
    EXPECT_EQ(shown, 1);
}

TEST(Instance, AHandOverWaitsForAHolderThatIsStillStarting) {
    Folder folder;
    auto held = instance::Instance::claim(folder.path);
    ASSERT_TRUE(held && *held);
    int shown = 0;
    // Started directly, not through hand_over_while_running, because this thread must first reach
    // the listen call below.
    auto done =
        std::async(std::launch::async, [&] { return instance::hand_over(folder.path, 20s); });
    // The holder starts listening only after the later start has begun trying.
    EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
    ASSERT_TRUE((*held)->listen([&] { ++shown; }));
    while (done.wait_for(0ms) != std::future_status::ready)
        g_main_context_iteration(nullptr, FALSE);
    auto handed = done.get();
    ASSERT_TRUE(handed) << handed.error();
    EXPECT_EQ(shown, 1);
}

} // namespace
