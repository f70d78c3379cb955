// The shell as background work and the commands reach it: the application state, the updater's
// settings and the running version, desktop notifications, the tray's tooltip, the dispatcher
// and starting the program again. The program's shell (lib::Shell) is the one host; it outlives
// every call made through it.
#pragma once

#include "desktop/updater.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace dispatcher {
class Dispatcher;
}
namespace state {
struct AppState;
}

namespace host {

class Host {
public:
    virtual ~Host() = default;
    // The application state; null until set-up has opened it.
    virtual state::AppState *app_state() = 0;
    // The updater's settings: the built-in update key and the running version.
    virtual const desktop::UpdaterSettings &updater_settings() const = 0;
    // The running version of the program.
    virtual const std::string &version() const = 0;
    // Shows one desktop notification; false when there is no notifier or it was not shown.
    virtual bool show_notification(const std::string &title, const std::string &body) = 0;
    // The same, opening the window and running `on_open` on the main thread when the person
    // clicks it; a host without that shows it plainly.
    virtual bool show_notification_opening(const std::string &title, const std::string &body,
                                           std::function<void()> on_open) {
        (void)on_open;
        return show_notification(title, body);
    }
    // The tray's title follows the unread count. Any thread.
    virtual void refresh_tray_tooltip() = 0;
    // The command dispatcher that the page calls.
    virtual dispatcher::Dispatcher &command_dispatcher() = 0;
    // Starts the installed program again in place of this process; an error only when it could
    // not.
    virtual std::optional<desktop::UpdateError>
    restart_program(const std::filesystem::path &program) = 0;
};

} // namespace host
