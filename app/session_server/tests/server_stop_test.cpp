// The session server at the program's exit: the stop ends its accept and the calls still
// waiting, and the join returns.
#include "app/common/runtime.h"
#include "app/session_server/server.h"

#include "core/testing/test_support.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// A connection to the socket, or -1.
int connect_to(const fs::path &socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(SessionServerStop, TheExitEndsTheAcceptAndACallWaitingForItsLine) {
    test_support::TempDir dir("qss");
    auto prepared = session_server::prepare(dir.path());
    ASSERT_TRUE(prepared) << prepared.error();
    const fs::path socket = dir.path() / "session.sock";
    runtime::threads().start([prepared = *prepared](std::stop_token stop) {
        session_server::serve(
            prepared, [](auto) { return std::unique_ptr<session_server::SessionHost>(); },
            std::make_shared<session_server::Sessions>(), std::move(stop));
    });

    // A caller that sends nothing holds a call's thread, which waits for its line.
    const int caller = connect_to(socket);
    ASSERT_GE(caller, 0) << std::strerror(errno);
    while (runtime::threads().running() < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const auto asked = std::chrono::steady_clock::now();
    runtime::threads().stop_and_join();
    // Before the 10 s a request line has to arrive: the stop ended the call.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
    EXPECT_EQ(runtime::threads().running(), 0u);
    char byte = 0;
    EXPECT_EQ(::recv(caller, &byte, 1, 0), 0) << "closed without a reply";
    ::close(caller);
    EXPECT_EQ(connect_to(socket), -1) << "no longer accepting";
}

} // namespace
