// Computers for the sign-in and sign-up command tests: each one a profile
// folder with app.json naming the stand-in relay, its store key in the test's
// Secret Service, and the application state opened from it; a login runs on a
// thread while the test plays the browser.
#pragma once

#include "app/commands/account/login_command.h"
#include "app/commands/account/setup_stage.h"
#include "app/commands/account/signup.h"
#include "app/common/commands.h"
#include "app/state/key_store.h"
#include "app/state/state.h"
#include "app/testing/secret_service.h"
#include "app/testing/sign_in_fixture.h"
#include "core/testing/test_support.h"
#include "desktop/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <string>

namespace computer_fixture {

using namespace std::chrono_literals;

// The Secret Service of the test process, started once; empty when it runs.
inline const std::string &secret_service() {
    static test_support::TempDir home;
    static const std::string failure = app_test::start_secret_service(home.path() / "home");
    return failure;
}

struct Computer {
    test_support::TempDir dir;
    std::unique_ptr<state::OsKeyStore> keys;
    std::unique_ptr<state::AppState> app;

    state::Inner &inner() { return app->account->inner; }
    store::Store &store() { return inner().client->store(); }
    std::optional<std::string> identity() {
        auto id = store().identity();
        EXPECT_TRUE(id) << id.error().message();
        return id && *id ? std::optional<std::string>((*id)->first) : std::nullopt;
    }
    // Opens the state again from disk, as a new run of the program does.
    void restart() {
        app.reset();
        app = state::AppState::open_with(dir.path(), *keys);
    }
};

// The status command's answer; the error text as a JSON string when it fails.
inline nlohmann::json status(Computer &c) {
    auto answer = commands::status(*c.app);
    return answer ? nlohmann::json::parse(answer->dump()) : nlohmann::json(answer.error().text());
}

// A new computer whose app.json names `server`.
inline std::unique_ptr<Computer> computer(const std::string &server) {
    static std::atomic<int> made{0};
    auto c = std::make_unique<Computer>();
    std::ofstream(c->dir.path() / "app.json") << nlohmann::json{{"server", server}}.dump();
    c->keys =
        std::make_unique<state::OsKeyStore>("quendal", "store-key-test-" + std::to_string(++made));
    c->app = state::AppState::open_with(c->dir.path(), *c->keys);
    EXPECT_TRUE(c->inner().client) << c->inner().store_failure.value_or("");
    return c;
}

// The test sign-ins: no waiting for polls longer than needed, so that the
// hand-over ends them.
inline login::WaitTimes quick_times() {
    return {60s, 500ms, 10s};
}

// Runs the login command on a thread of its own.
inline std::future<dispatcher::Result> login_async(Computer &c, std::string provider = "google",
                                                   login::WaitTimes times = quick_times()) {
    return std::async(std::launch::async, [&c, provider, times] {
        return commands::login(*c.app, provider, commands::desktop_opener(), times, c.keys.get());
    });
}

// The login command with the test browser signing in `subject` on the relay's
// page.
inline dispatcher::Result log_in(Computer &c, const std::string &subject,
                                 const std::string &email = {}) {
    auto done = login_async(c);
    auto url = app_test::TestBrowser::get().next_url();
    EXPECT_TRUE(url) << "the browser was not opened";
    if (url) {
        auto answer = app_test::sign_in_on_page(*url, subject,
                                                email.empty() ? subject + "@example.com" : email);
        EXPECT_TRUE(answer) << answer.error();
    }
    return done.get();
}

// A new account for `subject` made on `c`: a login that ends at the sign-up,
// then the sign-up.
inline void make_account(Computer &c, const std::string &subject, const std::string &nickname,
                         const std::string &name = "Someone") {
    auto logged_in = log_in(c, subject);
    ASSERT_TRUE(logged_in) << logged_in.error().text();
    ASSERT_TRUE(c.inner().pending_signup);
    auto signed_up = commands::signup(*c.app, name, nickname, std::nullopt);
    ASSERT_TRUE(signed_up) << signed_up.error().text();
}

#ifdef QUENDAL_TEST_HOOKS
// How many "changed" events were emitted since the last clear.
inline std::size_t changed_events() {
    std::size_t n = 0;
    for (const auto &e : desktop::recorded_events())
        n += e.event == "changed";
    return n;
}
#endif

} // namespace computer_fixture
