/*
 * Starts the real program once inside the test process and lets tests drive it through its page.
 * The constructor prepares a temporary folder and the environment, builds the shell, adjusts it,
 * then sets it up and waits for the page; the first step to fail leaves its reason in failure_,
 * which script and set_up_account check before doing anything. Command calls go through script
 * into the page and come back as JSON, while bindings and account set-up act on the shell
 * directly.
 */
#include "app/testing/app_fixture.h"

#include "app/shell/lib.h"

#include "app/state/state.h"
#include "app/testing/secret_service.h"

#include "core/testing/test_support.h"
#include "desktop/app.h"
#include "desktop/tests/page.h"
#include "desktop/window.h"

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace app_fixture {

namespace {
std::function<void(lib::Shell &)> &before_setup_step() {
    static std::function<void(lib::Shell &)> step;
    return step;
}
} // namespace

// A later call replaces the earlier step. The step runs while get() is still constructing its
// static, so it must use the shell it is handed and never call get().
void App::before_setup(std::function<void(lib::Shell &)> step) {
    before_setup_step() = std::move(step);
}

App &App::get() {
    // Reachable for the whole run; the program's start-up is not undone.
    static App *app = new App();
    return *app;
}

App::App() {
    try {
        temp_ = test_support::make_temp_dir("quendal-app-test");
    } catch (const std::exception &e) {
        failure_ = e.what();
        return;
    }
    // Constructed before the handler below is registered, so it is destroyed only after that
    // handler has used it.
    static std::filesystem::path removed_at_exit = temp_;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(removed_at_exit, ec);
    });
    for (auto [name, sub] : {std::pair{"XDG_DATA_HOME", "data"},
                             {"XDG_CACHE_HOME", "cache"},
                             {"XDG_CONFIG_HOME", "config"}}) {
        std::filesystem::create_directories(temp_ / sub);
        setenv(name, (temp_ / sub).c_str(), 1);
    }
    // A bus of the test's own and a real Secret Service on it, its key rings in the folder.
    secret_service_ = app_test::start_secret_service(temp_ / "home");
    // A Secret Service failure does not end start-up: it stays in secret_service_, so started()
    // can still be true.
    setenv("HOME", (temp_ / "home").c_str(), 1);
    unsetenv("QUENDAL_DEV_PROFILE");
    unsetenv("QUENDAL_DEV_TEST_LOGIN");
    auto shell = lib::build();
    if (!shell) {
        failure_ = shell.error().message;
        return;
    }
    shell_ = std::move(*shell);
    // The update checks reach the server address; a test that wants them sets its own step.
    shell_->later.spawn_update_checks = nullptr;
    // A step replaces the default: the change loop's hook then stays as build left it, unless the
    // step clears it.
    if (before_setup_step())
        before_setup_step()(*shell_);
    else
        shell_->later.spawn_change_loop = nullptr;
    // The agents' stores close before the process's exit handlers take the store engine down,
    // as the second computers of the tests close theirs. The account is locked only if it can
    // be: a task that still holds it at exit is left alone.
    std::atexit([] {
        auto &state = App::get().shell().state;
        if (!state || !state->account)
            return;
        state::AccountLock lock(state->account->mutex, std::defer_lock);
        // Up to 200 tries 10 ms apart, so exit is held up for about two seconds at most.
        for (int i = 0; i < 200 && !lock.try_lock(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (lock)
            state->account->inner.agent_clients.clear();
    });
    auto set = lib::setup(*shell_);
    if (!set) {
        failure_ = set.error();
        return;
    }
    if (!desktop::testing::wait_loaded(view()))
        failure_ = "the page did not load";
}

WebKitWebView *App::view() const {
    desktop::Window *w = desktop::find_window("main");
    return w ? w->view() : nullptr;
}

std::expected<std::string, std::string> App::script(const std::string &body,
                                                    std::chrono::milliseconds timeout) {
    if (!started())
        return std::unexpected("the app did not start: " + failure_);
    return desktop::testing::run_in_page(view(), body, timeout);
}

std::expected<Answer, std::string> App::call(std::string_view command, std::string_view args,
                                             std::chrono::milliseconds timeout) {
    // The command is quoted as JSON but args is pasted in as code: "rooms" with {} becomes
    // invoke("rooms", {}). Catching the rejection in the page makes a refused command an Answer
    // with ok false, keeping the error result for calls that did not run.
    std::string body = "try { return {ok: true, value: await window.__QUENDAL__.invoke(" +
                       nlohmann::json(std::string(command)).dump() + ", " + std::string(args) +
                       ")}; } catch (e) { return {ok: false, value: e}; }";
    auto r = script(body, timeout);
    if (!r)
        return std::unexpected(r.error());
    // Parsing without exceptions gives a discarded value for bad text, which the is_object test
    // turns into an error.
    nlohmann::json j = nlohmann::json::parse(*r, nullptr, false);
    if (!j.is_object() || !j.contains("ok"))
        return std::unexpected("the page gave " + *r);
    // JSON leaves out an undefined value, so a command that answers nothing gives null here.
    return Answer{j["ok"].get<bool>(), j.contains("value") ? j["value"] : nlohmann::json()};
}

App::Binding App::bind(std::string_view name, dispatcher::Command command) {
    auto previous = shell_->dispatcher.bind(name, std::move(command));
    return Binding(*this, std::string(name), previous ? std::move(*previous) : nullptr);
}

// A moved-from binding has a null app_ and restores nothing. Overlapping bindings of one name must
// end in reverse order, or an older command is put back over a newer one.
App::Binding::~Binding() {
    if (app_)
        app_->shell_->dispatcher.bind(name_, std::move(previous_));
}

bool App::reload() {
    desktop::Window *w = desktop::find_window("main");
    if (!w)
        return false;
    w->load("index.html");
    // Waits for loading to begin, for at most two seconds, so that the old page is not taken for
    // the reloaded one.
    desktop::iterate_until([&] { return webkit_web_view_is_loading(w->view()); },
                           std::chrono::seconds(2));
    return desktop::testing::wait_loaded(w->view());
}

std::expected<std::vector<std::uint8_t>, std::string>
App::set_up_account(const std::string &identity) {
    if (!started())
        return std::unexpected("the app did not start: " + failure_);
    // Held to the end, so looking for an identity and creating one are a single step for other
    // holders of the account mutex.
    std::lock_guard lock(shell_->state->account->mutex);
    state::Inner &inner = shell_->state->account->inner;
    if (!inner.client)
        return std::unexpected("the store is not open: " + inner.store_failure.value_or(""));
    store::Store &st = inner.client->store();
    auto own = st.identity();
    if (!own)
        return std::unexpected(own.error().message());
    if (*own)
        return (*own)->second;
    auto key = st.create_identity(identity);
    if (!key)
        return std::unexpected(key.error().message());
    if (auto account = st.create_account_key(); !account)
        return std::unexpected(account.error().message());
    return *key;
}

} // namespace app_fixture
