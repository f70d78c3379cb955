// The sign-in screen while a sign-in runs, on the real program with a stand-in relay and a test
// browser: what a server that does not answer reads as, and Cancel on the waiting screen.
#include "app/ui/tests/page_account.h"
#include "app/ui/tests/page_suite.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A loopback port that nothing listens on.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

class SignInWait : public page_harness::PageSuite<SignInWait> {
public:
    static page_harness::Options options(std::string relay) {
        return {.relay = std::move(relay), .prepare = page_account::register_browser};
    }

protected:
    // The address the program opened in the test browser, once it did.
    std::string opened_address() {
        const auto spool = app->root() / "browser-spool" / "url";
        for (int i = 0; i < 600 && !std::filesystem::exists(spool); ++i)
            settle(50);
        std::ifstream in(spool);
        std::string url(std::istreambuf_iterator<char>(in), {});
        std::filesystem::remove(spool);
        return url;
    }
};

TEST_F(SignInWait, AServerThatDoesNotAnswerIsNamedPlainly) {
    const int port = closed_port();
    const std::string server = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(invoke("set_server", {{"server", server}}), json());
    ASSERT_TRUE(page().go("quendal://localhost/index.html"));
    click("#login-google");
    wait("!!document.querySelector('.note.bad') && !!document.getElementById('login-google')", 60s);
    EXPECT_EQ(text(".note.bad"), "the login could not be started: the server at 127.0.0.1:" +
                                     std::to_string(port) + " did not answer");
    shoot("sign-in-server-not-answering");
    // The fault report keeps the whole chain.
    json report = invoke("fault_report_text", {{"note", nullptr}});
    ASSERT_TRUE(report.is_string()) << report;
    EXPECT_NE(report.get<std::string>().find("the login could not be started: the connection "
                                             "failed: the HTTP call failed: Failed to connect to "
                                             "127.0.0.1 port " +
                                             std::to_string(port)),
              std::string::npos)
        << report;
    ASSERT_EQ(invoke("set_server", {{"server", relay->base()}}), json());
}

TEST_F(SignInWait, CancelEndsTheWaitAndALaterSignInWorks) {
    ASSERT_TRUE(page().go("quendal://localhost/index.html"));
    click("#login-google");
    const std::string url = opened_address();
    const auto at = url.find("login=");
    ASSERT_NE(at, std::string::npos) << "the browser was not opened: " << url;
    wait("!!document.getElementById('login-cancel')");
    EXPECT_EQ(text(".wait b"), "Finish in your browser");
    EXPECT_EQ(text("#login-cancel"), "Cancel");
    EXPECT_FALSE(has("#login-google"));
    shoot("sign-in-waiting");

    const auto cancelled_at = std::chrono::steady_clock::now();
    click("#login-cancel");
    wait("!!document.getElementById('login-google') && !document.getElementById('login-cancel')",
         10s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - cancelled_at);
    RecordProperty("cancel_ms", static_cast<int>(took.count()));
    EXPECT_LT(took, 5s);
    // No error: the person ended it.
    settle(300);
    EXPECT_FALSE(has(".note.bad")) << text(".note.bad");
    shoot("sign-in-cancelled");

    // The cancelled sign-in listens no more: the browser's hand-over to it finds nobody.
    auto [posted, handover] = page_account::fetch(relay->base() + "/auth/page",
                                                  "login=" + url.substr(at + 6) +
                                                      "&subject=late-1&email=late-1%40example.org");
    ASSERT_EQ(posted, 303);
    EXPECT_EQ(page_account::fetch(handover).first, 0) << handover;

    // A new sign-in goes through to the sign-up screen.
    ASSERT_EQ(page_account::browser_sign_in(*app, relay->base(), "after-cancel-1"), "");
    wait("!!document.getElementById('namepart')", 60s);
}

} // namespace
