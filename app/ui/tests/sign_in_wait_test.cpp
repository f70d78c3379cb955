// The sign-in screen while a sign-in runs, on the real program with a stand-in
// relay and a test browser: what a server that does not answer reads as.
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
    return {.relay = std::move(relay),
            .prepare = page_account::register_browser};
  }
};

TEST_F(SignInWait, AServerThatDoesNotAnswerIsNamedPlainly) {
  const int port = closed_port();
  const std::string server = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(invoke("set_server", {{"server", server}}), json());
  ASSERT_TRUE(page().go("quendal://localhost/index.html"));
  click("#login-google");
  wait("!!document.querySelector('.note.bad') && "
       "!!document.getElementById('login-google')",
       60s);
  EXPECT_EQ(text(".note.bad"),
            "the login could not be started: the server at 127.0.0.1:" +
                std::to_string(port) + " did not answer");
  shoot("sign-in-server-not-answering");
  // The fault report keeps the whole chain.
  json report = invoke("fault_report_text", {{"note", nullptr}});
  ASSERT_TRUE(report.is_string()) << report;
  EXPECT_NE(report.get<std::string>().find(
                "the login could not be started: the connection "
                "failed: the HTTP call failed: Failed to connect to "
                "127.0.0.1 port " +
                std::to_string(port)),
            std::string::npos)
      << report;
  ASSERT_EQ(invoke("set_server", {{"server", relay->base()}}), json());
}

} // namespace
