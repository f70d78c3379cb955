// The harness of the window tests: the program's real start-up, in this process, with its data
// under a fresh temporary folder, and commands called from the page by script.
//
//   app_fixture::App& app = app_fixture::App::get();   // once per process; later calls reuse it
//   auto bound = app.bind("rooms", [](const dispatcher::Args&) -> dispatcher::Result {...});
//   auto answer = app.call("rooms", R"({})");          // from the page, through the bridge
//   ASSERT_TRUE(answer) << answer.error();
//   EXPECT_TRUE(answer->ok); EXPECT_EQ(answer->value, nlohmann::json::array());
//
// Start-up runs lib::build and lib::setup as the program does, with HOME, XDG_DATA_HOME,
// XDG_CACHE_HOME and XDG_CONFIG_HOME in the temporary folder (removed at exit), on a session bus
// of the test's own with gnome-keyring's Secret Service unlocked on it. The event loop runs while
// a call waits. Everything here is main-thread only.
#pragma once

#include "app/common/dispatcher.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace lib {
struct Shell;
}

namespace app_fixture {

// A page call's outcome: ok with the answer, or not ok with the rejection value.
struct Answer {
    bool ok = false;
    nlohmann::json value;
};

class App {
public:
    // Starts the program once per process; gives the same instance afterwards. A start-up
    // failure is kept and given by each later call of started().
    static App &get();
    // Runs between build and set-up of the one start; call it before the first get(). Without
    // it the change loop does not run, so tests drive the account themselves.
    static void before_setup(std::function<void(lib::Shell &)> step);

    // Empty when start-up worked, else why it did not.
    const std::string &failure() const { return failure_; }
    bool started() const { return failure_.empty(); }

    lib::Shell &shell() { return *shell_; }
    WebKitWebView *view() const; // window "main"'s view
    const std::filesystem::path &temp() const { return temp_; }
    // Empty when the Secret Service started, else why not.
    const std::string &secret_service() const { return secret_service_; }

    // Runs `body` as an async function in the page; its value as compact JSON.
    std::expected<std::string, std::string>
    script(const std::string &body, std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Calls `command` with `args` (a JavaScript expression, usually a JSON object; "undefined"
    // leaves it out) through the page's bridge and waits for the answer.
    std::expected<Answer, std::string>
    call(std::string_view command, std::string_view args = "{}",
         std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Binds a row for as long as the result lives, then puts back what was bound before.
    class Binding {
    public:
        Binding(App &app, std::string name, dispatcher::Command previous)
            : app_(&app), name_(std::move(name)), previous_(std::move(previous)) {}
        Binding(Binding &&o) noexcept
            : app_(std::exchange(o.app_, nullptr)), name_(std::move(o.name_)),
              previous_(std::move(o.previous_)) {}
        Binding(const Binding &) = delete;
        ~Binding();

    private:
        App *app_;
        std::string name_;
        dispatcher::Command previous_;
    };
    Binding bind(std::string_view name, dispatcher::Command command);

    // Loads the page's root again and waits until it has loaded.
    bool reload();

    // Makes the account's own store (store.db, its key in the test's Secret Service) a set-up
    // account as sign-in leaves it: `identity` with its signature key and an account key. Once:
    // later calls keep the first identity. Gives the device's signature public key (for a relay
    // that should know it), or why it failed.
    std::expected<std::vector<std::uint8_t>, std::string>
    set_up_account(const std::string &identity);

private:
    App();
    std::unique_ptr<lib::Shell> shell_;
    std::filesystem::path temp_;
    std::string failure_;
    std::string secret_service_;
};

} // namespace app_fixture
