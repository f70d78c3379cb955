// The shell as background work reaches it in tests that run without the program's shell: the
// test's account state, a dispatcher of its own, and notifications shown on the test's bus only
// when asked for; restarting is refused.
#pragma once

#include "app/common/dispatcher.h"
#include "app/common/host.h"
#include "app/common/runtime.h"
#include "desktop/notify.h"

#include <optional>
#include <string>

namespace test_host {

class StateHost final : public host::Host {
public:
    enum class Notifications { none, shown };

    explicit StateHost(state::AppState &state, Notifications notifications = Notifications::none)
        : state_(state) {
        if (notifications == Notifications::shown)
            notifier_.emplace("quendal");
    }
    state::AppState *app_state() override { return &state_; }
    const desktop::UpdaterSettings &updater_settings() const override { return updater_; }
    const std::string &version() const override { return updater_.current_version; }
    bool show_notification(const std::string &title, const std::string &body) override {
        return notifier_ && notifier_->show(title, body).has_value();
    }
    void refresh_tray_tooltip() override {}
    dispatcher::Dispatcher &command_dispatcher() override { return dispatcher_; }
    std::optional<desktop::UpdateError> restart_program(const std::filesystem::path &) override {
        return desktop::UpdateError{desktop::UpdateError::Kind::restart,
                                    "the test does not restart"};
    }

private:
    state::AppState &state_;
    desktop::UpdaterSettings updater_;
    std::optional<desktop::Notifier> notifier_;
    runtime::Pool pool_;
    dispatcher::Dispatcher dispatcher_{pool_};
};

} // namespace test_host
