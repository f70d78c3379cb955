// Browser sign-in: the provider check, the sign-in address check, and whole sign-ins through the
// desktop's real opener (the test browser) against the stand-in relay and its sign-in page.
#include "app/common/browser_login.h"

#include "app/testing/sign_in_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

namespace {

using namespace std::chrono_literals;
using app_test::http_exchange;
using sign_in_fixture::page_answer;

TEST(LoginTestSubject, OnlyGoogleAndGithub) {
    EXPECT_TRUE(commands::login_test_subject("google"));
    EXPECT_TRUE(commands::login_test_subject("github"));
    for (const char *name : {"Google", "GITHUB", "test", "", " google", "apple"}) {
        auto refused = commands::login_test_subject(name);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error(), "unknown login provider: " + std::string(name));
    }
}

TEST(LoginAddress, TheProvidersAndTheLoopbackRelaysOwnOrigin) {
    struct Case {
        const char *url;
        const char *server;
        bool allowed;
    } cases[] = {
        {"https://accounts.google.com/o/oauth2/v2/auth?x=1", "https://relay.quendal.org", true},
        {"https://github.com/login/oauth/authorize?client_id=1", "https://relay.quendal.org", true},
        // Which prefix passes does not depend on the provider, nor on the server.
        {"https://github.com/login/oauth/authorize", "http://127.0.0.1:4000", true},
        {"https://accounts.google.com.evil.example/", "https://relay.quendal.org", false},
        {"http://accounts.google.com/", "https://relay.quendal.org", false},
        {"https://github.com/login", "https://relay.quendal.org", false},
        {"https://GITHUB.com/login/oauth/authorize", "https://relay.quendal.org", false},
        // A relay on loopback: its own origin, and nothing else.
        {"http://127.0.0.1:4000/auth/page?login=1", "http://127.0.0.1:4000", true},
        {"http://127.0.0.1:4000/auth/page", "http://127.0.0.1:4000/", true},
        {"http://127.0.0.1:4001/auth/page", "http://127.0.0.1:4000", false},
        {"http://127.0.0.2:4000/auth/page", "http://127.0.0.1:4000", false},
        {"http://localhost:4000/auth/page", "http://127.0.0.1:4000", false},
        {"https://127.0.0.1:4000/auth/page", "http://127.0.0.1:4000", false},
        {"http://127.0.0.1:4000@evil.example/", "http://127.0.0.1:4000", false},
        {"http://localhost:4000/p", "http://localhost:4000", true},
        {"http://[::1]:4000/p", "http://[::1]:4000", true},
        {"http://127.9.9.9/p", "http://127.9.9.9", true},
        {"http://127.9.9.9:80/p", "http://127.9.9.9", true},
        // A relay that is not on loopback gives loopback addresses no pass.
        {"http://127.0.0.1:4000/auth/page", "https://relay.quendal.org", false},
        {"https://relay.quendal.org/auth/page", "https://relay.quendal.org", false},
        {"http://10.0.0.1:4000/p", "http://10.0.0.1:4000", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(commands::login_address_allowed(c.url, c.server), c.allowed)
            << c.url << " from " << c.server;
}

class BrowserLogin : public ::testing::Test {
protected:
    void SetUp() override {
        browser = &app_test::TestBrowser::get();
        while (browser->next_url(0ms)) {
        }
        relay = sign_in_fixture::start_relay();
        ASSERT_NE(relay->port(), 0);
        base = relay->base();
    }

    // Runs browser_login on a thread of its own.
    std::future<std::expected<login::LoginResult, std::string>> run(std::string provider,
                                                                    login::WaitTimes times = {}) {
        return std::async(std::launch::async, [this, provider, times] {
            return commands::browser_login(commands::desktop_opener(), base, provider, times);
        });
    }

    app_test::TestBrowser *browser = nullptr;
    std::unique_ptr<test_support::RelayProcess> relay;
    std::string base;
};

TEST_F(BrowserLogin, ANewAccountEndsAtASignUpWithTheEmail) {
    auto done = run("github");
    auto url = browser->next_url();
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->starts_with(base + "/auth/page?login=")) << *url;
    auto answer = app_test::sign_in_on_page(*url, "new-person", "new@example.com");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, page_answer(true));
    auto result = done.get();
    ASSERT_TRUE(result) << result.error();
    auto *signup = std::get_if<login::LoginResult::Signup>(&result->value);
    ASSERT_TRUE(signup);
    EXPECT_EQ(signup->email, "new@example.com");
    EXPECT_FALSE(signup->token.empty());
    // The start carried the provider unchanged, a challenge and the listener's port.
    auto start = sign_in_fixture::last_request(base, "/auth/start");
    auto body = ::json::parse_sorted(start["body"].get<std::string>());
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["provider"], "github");
    EXPECT_EQ((*body)["challenge"].get<std::string>().size(), 43u);
    EXPECT_TRUE((*body)["port"].is_number_unsigned());
}

TEST_F(BrowserLogin, RefusedAddressesOpenNothing) {
    struct Case {
        std::string url;
    } cases[] = {
        {"https://evil.example/login"},
        {"https://127.0.0.1:" + std::to_string(relay->port()) + "/auth/page"},
        {"http://127.0.0.1:" + std::to_string(relay->port() == 65535 ? 1 : relay->port() + 1) +
         "/auth/page"},
        {"http://localhost:" + std::to_string(relay->port()) + "/auth/page"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        sign_in_fixture::answer_next(base, "/auth/start", 200,
                                     ::json::write(::json::Sorted{{"login", "l"}, {"url", c.url}}));
        auto result = run("google").get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "the server sent a login address that is not Google's or "
                                  "GitHub's; nothing was opened");
    }
    EXPECT_FALSE(browser->next_url(1500ms));
}

TEST_F(BrowserLogin, TheGithubAddressIsOpenedForGoogleAndAStartCodeIsCollectedAtOnce) {
    const std::string url = "https://github.com/login/oauth/authorize?client_id=q";
    sign_in_fixture::answer_next(base, "/auth/start", 200,
                                 ::json::write(::json::Sorted{{"login", "l"}, {"url", url}}));
    auto result = run("google", {600s, 100ms, 10s}).get();
    ASSERT_FALSE(result);
    // The relay knows no login "l"; its refusal came from a poll.
    EXPECT_EQ(result.error(), "the login did not finish: the server refused: this login is not "
                              "known or has expired; start again");
    EXPECT_EQ(browser->next_url(), url);

    // A code in the start answer: the browser opens, then the code is collected at once, with no
    // poll (the next would come only after 600 s).
    sign_in_fixture::answer_next(
        base, "/auth/start", 200,
        ::json::write(
            ::json::Sorted{{"login", "m"}, {"url", base + "/auth/page?login=m"}, {"code", "c"}}));
    const auto started = std::chrono::steady_clock::now();
    result = run("github", {600s, 600s, 10s}).get();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the login did not finish: the server refused: this login is not "
                              "known or has expired; start again");
    EXPECT_EQ(browser->next_url(), base + "/auth/page?login=m");
    auto collected = ::json::parse_sorted(
        sign_in_fixture::last_request(base, "/auth/result")["body"].get<std::string>());
    EXPECT_EQ((*collected)["code"], "c");
}

TEST_F(BrowserLogin, StartFailuresAreWordedAndOpenNothing) {
    sign_in_fixture::answer_next(base, "/auth/start", 503, R"({"refused":"down for a while"})");
    auto result = run("google").get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the login could not be started: the server refused: the server "
                              "answered 503 Service Unavailable: down for a while");
    sign_in_fixture::answer_next(base, "/auth/start", 200, R"({"url":"https://github.com/"})");
    result = run("google").get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the login could not be started: the server sent something "
                              "unexpected: the auth/start answer has no login");
    EXPECT_FALSE(browser->next_url(1000ms));
}

TEST_F(BrowserLogin, TheListenerAnswersEveryConnectionUntilTheHandOver) {
    // No polls: only the hand-over can end this sign-in.
    auto done = run("google", {600s, 600s, 1s});
    auto url = browser->next_url();
    ASSERT_TRUE(url);
    auto handover = app_test::post_sign_in_form(*url, "listener-subject", "l@example.com");
    ASSERT_TRUE(handover) << handover.error();
    ASSERT_FALSE(handover->code.empty());
    const std::string id = handover->login;
    const std::string code = handover->code;
    const std::string other = std::string(id).replace(0, 1, id[0] == 'a' ? "b" : "a");
    char escaped[4];
    std::snprintf(escaped, sizeof escaped, "%%%02x", static_cast<unsigned char>(id[0]));

    // A connection that says nothing is let go with the not-found page after the head's limit.
    const auto silent_from = std::chrono::steady_clock::now();
    auto silent = http_exchange(handover->port, "");
    ASSERT_TRUE(silent) << silent.error();
    EXPECT_EQ(*silent, page_answer(false));
    EXPECT_GE(std::chrono::steady_clock::now() - silent_from, 900ms);

    const std::string host = "\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string not_handovers[] = {
        "GET /favicon.ico HTTP/1.1" + host,
        "GET /done?code=" + code + "&login=" + other + " HTTP/1.1" + host,
        "POST /done?code=" + code + "&login=" + id + " HTTP/1.1\r\nContent-Length: 0" + host,
        "GET /done?code=&login=" + id + " HTTP/1.1" + host,
        "GET /done?login=" + id + " HTTP/1.1" + host,
        "GET /done?code=" + code + "&login=" + escaped + id.substr(1) + " HTTP/1.1" + host,
        "GET /done?code=" + code + "&login=" + id + "&login=" + other + " HTTP/1.1" + host,
    };
    for (const auto &request : not_handovers) {
        SCOPED_TRACE(request);
        auto answer = http_exchange(handover->port, request);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, page_answer(false));
    }
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);

    // Two codes: the last one counts. The head ends with LF LF.
    auto answer = http_exchange(handover->port, "GET /done?code=wrong&code=" + code +
                                                    "&login=" + id + " HTTP/1.1\nHost: x\n\n");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, page_answer(true));
    auto result = done.get();
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(std::holds_alternative<login::LoginResult::Signup>(result->value));
    EXPECT_EQ(std::get<login::LoginResult::Signup>(result->value).email, "l@example.com");
    // The listener is gone with the sign-in.
    EXPECT_FALSE(http_exchange(handover->port, "GET / HTTP/1.1" + host));
}

TEST_F(BrowserLogin, TheDeadlineEndsTheWaitAndClosesThePort) {
    auto done = run("google", {1500ms, 600s, 10s});
    auto url = browser->next_url();
    ASSERT_TRUE(url);
    auto handover = app_test::post_sign_in_form(*url, "late-subject", "late@example.com");
    ASSERT_TRUE(handover) << handover.error();
    // A silent connection is let go when the deadline comes, long before the head's 10 s.
    const auto from = std::chrono::steady_clock::now();
    auto silent = http_exchange(handover->port, "");
    ASSERT_TRUE(silent) << silent.error();
    EXPECT_EQ(*silent, page_answer(false));
    EXPECT_LT(std::chrono::steady_clock::now() - from, 8s);
    auto result = done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the login did not finish: the login was not finished");
    EXPECT_FALSE(http_exchange(handover->port, "GET / HTTP/1.1\r\n\r\n"));
}

TEST_F(BrowserLogin, AMalformedResultNamesItsKeysButNotTheToken) {
    const std::string token = "5ec2e7a11ce5e55104700ce0b5e55104";
    sign_in_fixture::answer_next(
        base, "/auth/result", 200,
        ::json::write(::json::Sorted{{"session", token}, {"nickname", "x"}}));
    auto result = run("google", {600s, 100ms, 10s}).get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the login did not finish: the server sent something unexpected: "
                              "the auth/result answer is not waiting, an error, a session or a "
                              "sign-up: \"nickname\", \"session\"");
    EXPECT_EQ(result.error().find(token), std::string::npos);
    EXPECT_TRUE(browser->next_url());
}

} // namespace
