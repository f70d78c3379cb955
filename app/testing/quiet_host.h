// The shell as background passes reach it in tests that run them on an account state of their
// own: it shows no notification and restarts nothing.
#pragma once

#include "app/common/dispatcher.h"
#include "app/common/host.h"
#include "app/common/runtime.h"
#include "app/state/state.h"

#include <filesystem>
#include <optional>
#include <string>

namespace quiet_host {

class QuietHost final : public host::Host {
public:
    explicit QuietHost(state::AppState &state) : state_(state) {}
    state::AppState *app_state() override { return &state_; }
    const desktop::UpdaterSettings &updater_settings() const override { return updater_; }
    const std::string &version() const override { return updater_.current_version; }
    bool show_notification(const std::string &, const std::string &) override { return false; }
    void refresh_tray_tooltip() override {}
    dispatcher::Dispatcher &command_dispatcher() override { return dispatcher_; }
    std::optional<desktop::UpdateError> restart_program(const std::filesystem::path &) override {
        return desktop::UpdateError{desktop::UpdateError::Kind::restart,
                                    "the test does not restart"};
    }

private:
    state::AppState &state_;
    desktop::UpdaterSettings updater_;
    runtime::Pool pool_;
    dispatcher::Dispatcher dispatcher_{pool_};
};

} // namespace quiet_host
