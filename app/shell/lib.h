// The desktop program's start-up: the shell that holds the configuration, the task pool, the
// command dispatcher, the tray and the application state; the set-up hook; the navigation guard;
// the window operations.
#pragma once

#include "app/common/dispatcher.h"
#include "app/common/host.h"
#include "app/common/runtime.h"
#include "app/config/config.h"
#include "desktop/updater.h"

#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {
class Dialogs;
class Notifier;
class Tray;
class WindowEvents;
} // namespace desktop

namespace instance {
class Instance;
}

namespace state {
class KeyStore;
struct AppState;
} // namespace state

namespace lib {

struct Shell;

// Start-up steps of modules that are not part of the program yet. Each one that is set runs in
// set-up after the state is open; an unset one is skipped (and nothing claims it ran).
struct LaterSteps {
    std::function<void(Shell &)> report_set_state;     // the fault-report memory
    std::function<void(Shell &)> spawn_update_checks;  // update checks
    std::function<void(Shell &)> spawn_session_server; // the session server thread
    std::function<void(Shell &)> spawn_change_loop;    // the change loop
    // Files dropped on window "main": their paths.
    std::function<void(Shell &, std::vector<std::filesystem::path>)> on_files_dropped;
};

// What the program keeps for its whole run: the application handle. Made by build, completed by
// setup, never destroyed before the process ends.
struct Shell : host::Host {
    Shell();
    ~Shell() override;
    config::Config config;
    runtime::Pool pool;
    dispatcher::Dispatcher dispatcher{pool};
    std::filesystem::path data_dir; // the profile folder, known after setup
    // The profile's lock, held for the run; from set-up.
    std::unique_ptr<instance::Instance> instance;
    // Set-up found the profile held by a running program and handed this start to it.
    bool handed_over = false;
    LaterSteps later;
    // The Secret Service item of the store key unless a caller put another keeper here first.
    std::unique_ptr<state::KeyStore> keys;
    std::shared_ptr<state::AppState> state; // from set-up step 8; tasks keep it alive
    std::unique_ptr<desktop::Tray> tray;    // from set-up step 5
    std::unique_ptr<desktop::WindowEvents> main_events;
    // When window "main"'s page ended unexpectedly, oldest first (main thread).
    std::deque<std::chrono::steady_clock::time_point> page_losses;
    std::shared_ptr<desktop::Notifier> notifier;
    // The native dialogs, belonging to window "main"; from set-up.
    std::unique_ptr<desktop::Dialogs> dialogs;
    // The updater service's settings: the built-in update key and the running version.
    desktop::UpdaterSettings updater;
    // Starts the installed program again in place of this process (desktop::restart_program,
    // which gives an error only when it could not). Tests put a start of their own here that
    // leaves this process running and gives none.
    std::function<std::optional<desktop::UpdateError>(const std::filesystem::path &)> restart =
        [](const std::filesystem::path &program) -> std::optional<desktop::UpdateError> {
        return desktop::restart_program(program);
    };

    // What the background work and the commands reach of the shell.
    state::AppState *app_state() override;
    const desktop::UpdaterSettings &updater_settings() const override;
    const std::string &version() const override;
    bool show_notification(const std::string &title, const std::string &body) override;
    bool show_notification_opening(const std::string &title, const std::string &body,
                                   std::function<void()> on_open) override;
    void refresh_tray_tooltip() override;
    dispatcher::Dispatcher &command_dispatcher() override;
    std::optional<desktop::UpdateError>
    restart_program(const std::filesystem::path &program) override;
};

// The sentence window "main" shows in place of a page that keeps ending.
inline constexpr const char *kPageKeepsEnding =
    "quendal's window stopped working three times within a minute, so it is not loaded again. "
    "Quit quendal from the tray menu and start it again.";

// Window "main"'s page ended unexpectedly at `now` (`losses` holds the earlier ends and gets
// this one): true when it is loaded again, false when this is the third end within a minute.
bool reload_lost_page(std::deque<std::chrono::steady_clock::time_point> &losses,
                      std::chrono::steady_clock::time_point now);

// The page address that opens `room` (when it is a room id) once the page is loaded again.
std::string page_address_for(const std::optional<std::string> &room);

struct Failure {
    int status;
    std::string message;
};

// Start-up before the event loop: builds the configuration on a thread with an 8 MiB stack,
// opens the display, serves the embedded page and installs the dispatcher as the invoke
// handler. Fails with status 101 and the reason. Main thread, once per process.
std::expected<std::unique_ptr<Shell>, Failure> build();

// The set-up hook, run at the start of the event loop: refuses the development variables, finds
// the data folder and locks it (when another run holds it, asks that run to show its window,
// sets handed_over and does nothing else), makes window "main" from its configuration entry with
// the navigation guard and the window-event handler, makes the tray and opens the application
// state, then runs the later steps that are set. The first failing step gives its text.
std::expected<void, std::string> setup(Shell &shell);

// The tray icon "main" with its menu "Open quendal" and "Quit quendal", the title "quendal" and
// the default window icon as its picture.
// A left or a middle click runs "Open quendal".
std::expected<void, std::string> build_tray(Shell &shell);

// The navigation guard of every frame: true exactly for the page's own origin, scheme "quendal"
// with host "localhost" and no port (path, query and fragment play no part).
bool navigation_allowed(std::string_view url);

// build, then the event loop with setup; ends the process with the loop's status (101 when build
// fails, 1 when setup fails, its text on standard error; 0 when another run took this start).
[[noreturn]] void run();

} // namespace lib

namespace commands {

// Closing window "main": records the lost focus, hides it and shows the tray notice once. With no
// tray host showing the icon the window could not be found again, so it is iconified instead
// (no notice). Main thread.
void hide_main_window(lib::Shell &app);
// Shows window "main" and gives it the input focus; nothing without that window. Main thread.
void show_main_window(lib::Shell &app);
// Records the window's focus; gaining it clears the unread count and refreshes the tooltip.
void set_window_focused(lib::Shell &app, bool focused);
// The tray's title from the unread count: "quendal", or "quendal — {} unread". Any thread (the
// title is set on the main thread).
void refresh_tray_tooltip(lib::Shell &app);
// The one-time notice that quendal keeps running in the tray: at most once per run and once per
// data folder (app.json's "trayNoticeShown"); shown by a task.
void show_tray_notice_once(lib::Shell &app);

} // namespace commands
