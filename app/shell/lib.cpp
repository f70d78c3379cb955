/*
 * Starts the program, joins its parts and takes it down again. run calls build, which makes the
 * configuration, the page scheme and the stored starters of the background work, and then setup
 * from within the desktop loop. setup claims the profile, makes window and tray, opens the state,
 * binds the commands and runs those starters last. Callbacks hold a plain pointer or reference to
 * the one Shell, which run keeps until _exit ends the process. The window commands at the end
 * share the focus flag and unread count in the state, and check for a state not yet open, because
 * window events are attached before it.
 */
#include "app/shell/lib.h"

#include "app/background/answer_loop.h"
#include "app/background/auto_starts.h"
#include "app/background/change_loop.h"
#include "app/background/keep_and_show.h"
#include "app/background/notification_step.h"
#include "app/background/updates.h"
#include "app/commands/account/backup_commands.h"
#include "app/commands/agents/agent_keys.h"
#include "app/commands/agents/provider_statements.h"
#include "app/commands/registry.h"
#include "app/commands/rooms/attachments.h"
#include "app/commands/rooms/history_fill.h"
#include "app/commands/rooms/message_files.h"
#include "app/commands/storage/keep_times.h"
#include "app/common/commands.h"
#include "app/common/report.h"
#include "app/common/runtime.h"
#include "app/common/ui_error.h"
#include "app/session_server/server.h"
#include "app/shell/backup_steps.h"
#include "app/shell/instance.h"
#include "app/state/key_store.h"
#include "app/state/state.h"
#include "core/net/lookups.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/dialogs.h"
#include "desktop/notify.h"
#include "desktop/paths.h"
#include "desktop/tray.h"
#include "desktop/window.h"
#include "desktop/window_events.h"

#include <gtk/gtk.h>

#include <boost/url/parse.hpp>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace lib {

namespace {

// The network coming back (GLib's network monitor) makes the change loop try to reconnect now.
void lib_network_changed(GNetworkMonitor *, gboolean available, gpointer data) {
    if (!available)
        return;
    // A weak pointer, so that this handler, which is never disconnected, does not keep the account
    // alive. Once the account is gone the signal does nothing.
    auto *account = static_cast<std::weak_ptr<state::Account> *>(data);
    if (auto held = account->lock())
        held->reconnect_now = true;
}

void watch_network(const std::shared_ptr<state::Account> &account) {
    GNetworkMonitor *monitor = g_network_monitor_get_default();
    if (!monitor)
        return;
    // Lives as long as the process, as the monitor does.
    auto *weak = new std::weak_ptr<state::Account>(account);
    g_signal_connect(monitor, "network-changed", G_CALLBACK(lib_network_changed), weak);
}

} // namespace
namespace {

// 8,388,608 bytes. The failure text in build_config names this size too.
constexpr std::size_t config_stack = 8 * 1024 * 1024;

std::string lower(std::string_view s) {
    std::string out(s);
    // The character is taken as unsigned because tolower is undefined for negative values, which
    // bytes above 127 can be as plain char.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Runs config::build on a thread of its own with the larger stack and waits for it. Either failure
// carries 101, which run uses as the exit status.
std::expected<config::Config, Failure> build_config() {
    struct Job {
        std::expected<config::Config, std::string> result = std::unexpected(std::string());
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, config_stack);
    pthread_t thread;
    // pthread_create returns its error code and does not set errno, so rc is what goes to
    // strerror.
    int rc = pthread_create(
        &thread, &attr,
        [](void *data) -> void * {
            static_cast<Job *>(data)->result = config::build();
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return std::unexpected(Failure{101, "a thread with an 8 MiB stack could not be created: " +
                                                std::string(std::strerror(rc))});
    // job lives on this stack frame, so the thread must have ended before the function reads the
    // result or returns.
    pthread_join(thread, nullptr);
    if (!job.result)
        return std::unexpected(
            Failure{101, "creating the generated configuration failed: " + job.result.error()});
    return std::move(*job.result);
}

constexpr const char *notice_body =
    "quendal keeps running in the tray; quit it from the tray menu.";

// The default window icon as PNG bytes, the tray's picture; empty when there is none or it
// cannot be encoded.
std::vector<std::uint8_t> window_icon_png(const config::Config &config) {
    const int n = config::Config::icon_size;
    // Four bytes a pixel: a side of 32 would need exactly 4096 bytes. Any other length gives no
    // picture, since the pixbuf below would read past the end of a shorter buffer.
    if (config.icon_rgba.size() != static_cast<std::size_t>(n * n * 4))
        return {};
    // The pixbuf borrows the configuration's bytes without copying or freeing them, so it is
    // released before this function returns. The cast drops const for the C interface; encoding
    // just reads the pixels.
    GdkPixbuf *picture =
        gdk_pixbuf_new_from_data(const_cast<guchar *>(config.icon_rgba.data()), GDK_COLORSPACE_RGB,
                                 TRUE, 8, n, n, n * 4, nullptr, nullptr);
    gchar *png = nullptr;
    gsize size = 0;
    bool saved = gdk_pixbuf_save_to_buffer(picture, &png, &size, "png", nullptr, nullptr);
    g_object_unref(picture);
    if (!saved)
        return {};
    std::vector<std::uint8_t> out(png, png + size);
    g_free(png);
    return out;
}

// Null when there is no window labelled "main", so callers check the result.
GtkWindow *main_window() {
    desktop::Window *w = desktop::find_window("main");
    return w ? GTK_WINDOW(w->widget()) : nullptr;
}

} // namespace

Shell::Shell() = default;
Shell::~Shell() = default;

// Null until setup has opened the state.
state::AppState *Shell::app_state() {
    return state.get();
}

const desktop::UpdaterSettings &Shell::updater_settings() const {
    return updater;
}

const std::string &Shell::version() const {
    return config.package.version;
}

bool Shell::show_notification(const std::string &title, const std::string &body) {
    // False both when there is no notifier yet and when the notifier fails to show it.
    return notifier && notifier->show(title, body);
}

bool Shell::show_notification_opening(const std::string &title, const std::string &body,
                                      std::function<void()> on_open) {
    Shell *shell = this;
    return notifier && notifier->show(title, body, [shell, on_open = std::move(on_open)] {
        // Window calls belong on the main thread, so the work is posted there whichever thread
        // reports the click. The window comes up first, then on_open runs.
        desktop::run_on_main([shell, on_open] {
            commands::show_main_window(*shell);
            if (on_open)
                on_open();
        });
    });
}

void Shell::refresh_tray_tooltip() {
    commands::refresh_tray_tooltip(*this);
}

dispatcher::Dispatcher &Shell::command_dispatcher() {
    return dispatcher;
}

std::optional<desktop::UpdateError> Shell::restart_program(const std::filesystem::path &program) {
    return restart(program);
}

bool navigation_allowed(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority())
        return false;
    // The page is served without a port: "quendal://localhost:8080/" is another origin, which
    // the scheme would never answer.
    return lower(parsed->scheme()) == "quendal" && lower(parsed->host()) == "localhost" &&
           !parsed->has_port();
}

// Counts page losses in a sliding minute; the third one in it gives false. Losses at 0, 20 and 40
// s give true, true, false. At 0, 30 and 60 s all give true, since the first is exactly a minute
// old by then and is dropped. Times must not go backwards, as old entries are looked for at the
// front alone.
bool reload_lost_page(std::deque<std::chrono::steady_clock::time_point> &losses,
                      std::chrono::steady_clock::time_point now) {
    while (!losses.empty() && now - losses.front() >= std::chrono::minutes(1))
        losses.pop_front();
    losses.push_back(now);
    return losses.size() < 3;
}

std::string page_address_for(const std::optional<std::string> &room) {
    // The id goes into the address unescaped, so it may hold just letters, digits, "-" and "_", up
    // to 64 of them. "r-12" gives "index.html#room=r-12"; "a b", an empty id or none gives the
    // plain page.
    const bool id = room && !room->empty() && room->size() <= 64 &&
                    std::all_of(room->begin(), room->end(), [](unsigned char c) {
                        return std::isalnum(c) || c == '-' || c == '_';
                    });
    return id ? "index.html#room=" + *room : "index.html";
}

namespace {

// Window "main"'s page ended without being asked to: noted for the fault report, then loaded
// again on the room it showed, unless it keeps ending.
void page_lost(Shell &app, std::string_view reason) {
    // The loss is counted before the window is looked up, so it is recorded and noted even when
    // there is no window. The count uses the steady clock, which clock changes do not move; the
    // note carries wall time.
    const bool again = reload_lost_page(app.page_losses, std::chrono::steady_clock::now());
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    report::note("the window's page " + std::string(reason) +
                     (again ? " and was loaded again"
                            : " for the third time within a minute and is not loaded again"),
                 now_ms);
    desktop::Window *window = desktop::find_window("main");
    if (!window)
        return;
    // A page that keeps ending is replaced by a fixed text, which breaks the circle of loading and
    // losing it.
    if (!again) {
        window->show_text(kPageKeepsEnding);
        return;
    }
    // The page can be lost before setup has opened the state, and then no room is known and the
    // plain page loads. The lock is held for the copy and released before the load.
    std::optional<std::string> room;
    if (app.state) {
        std::lock_guard lock(app.state->attachments_mutex);
        room = app.state->attachments.room_last_in_view;
    }
    window->load(page_address_for(room));
}

} // namespace

// Does the work that needs no profile: nothing here claims the data folder or opens the state. The
// configuration comes first because the icon, scheme and access rules are taken from it.
std::expected<std::unique_ptr<Shell>, Failure> build() {
    auto configuration = build_config();
    if (!configuration)
        return std::unexpected(configuration.error());
    auto shell = std::make_unique<Shell>();
    shell->config = std::move(*configuration);

    std::string error;
    if (!desktop::init(&error))
        return std::unexpected(Failure{101, "the quendal window could not be built: " + error});
    desktop::set_default_icon(shell->config.icon_rgba, config::Config::icon_size);
    desktop::SchemeConfig scheme;
    scheme.name = shell->config.scheme;
    scheme.assets = shell->config.assets;
    scheme.content_security = shell->config.content_security;
    scheme.script_sources = shell->config.script_sources;
    if (!desktop::serve(scheme, &error))
        return std::unexpected(Failure{101, "the quendal window could not be built: " + error});
    desktop::set_access_rules(shell->config.access);
    // The Shell is on the heap, so this pointer stays good when the unique_ptr is moved out to the
    // caller.
    Shell *s = shell.get();
#ifdef QUENDAL_TEST_HOOKS
    // Test builds: a command of their own before the page's table.
    desktop::set_invoke_handler([s](desktop::Invoke &call) {
        // True means the test command took the call; otherwise it goes on to the page's table as
        // usual.
        if (s->state && commands::take_history_fill(call, s->state, s->pool))
            return true;
        return s->dispatcher.dispatch(call);
    });
#else
    desktop::set_invoke_handler(
        [s](desktop::Invoke &call) { return s->dispatcher.dispatch(call); });
#endif
    // The starters are stored here and run at the end of setup, so they may use app.state without
    // a check. They can be replaced or emptied in between, as setup skips an empty one.
    shell->later.report_set_state = [](Shell &app) {
        report::set_state(app.state->account, app.data_dir);
    };
    // The installed program is taken now, before an update could replace its file.
    desktop::installed_program();
    shell->updater = updates::updater_settings(shell->config);
    shell->later.spawn_update_checks = [](Shell &app) { updates::spawn_checks(app); };
    shell->later.spawn_session_server = [](Shell &app) {
        session_server::spawn(app.state->account, app.data_dir);
    };
    shell->later.spawn_change_loop = [](Shell &app) {
        // Network changes reach the loop through a flag on the account, so the watch can be set up
        // before the loop runs.
        watch_network(app.state->account);
        change_loop::Options options;
        options.steps.notifications = commands::notification_step(app);
        options.steps.key_reset_check_due = [](net::Client &c) { return c.key_reset_check_due(); };
        options.steps.keep_and_show = commands::keep_and_show;
        // Turns the result round for the loop: an empty optional is success, and a filled one
        // holds the error text.
        options.steps.reconcile_agents = [](state::AppState &state,
                                            const std::filesystem::path &profile) {
            auto reconciled = commands::reconcile_agents(state.account->inner, profile);
            return reconciled ? std::optional<std::string>()
                              : std::optional<std::string>(reconciled.error());
        };
        set_backup_steps(options.steps);
        options.steps.state_own_providers = [](state::AppState &state) {
            commands::state_own_providers(state, std::chrono::steady_clock::now());
        };
        // set_backup_steps leaves this step alone, so it is set here.
        options.steps.backup.thin_now = commands::thin_step;
        // The reference to the Shell is kept for as long as the loop runs, which works because run
        // holds the Shell until the process ends.
        options.steps.answering_pump = [&app](std::shared_ptr<state::AppState> state) {
            answering::pump(app, state);
        };
        options.steps.auto_note_synced = [&app](std::shared_ptr<state::AppState> state) {
            auto_start::note_synced(app, state);
        };
        change_loop::spawn_change_loop(app.state, app.data_dir, app.pool, std::move(options));
    };
    return shell;
}

// Runs the rest of the start in an order its parts depend on. Success has two meanings: the
// program is up, or another process had the profile and was asked to show itself. In the second
// case handed_over is set and there is no window, tray or state, so the caller must look at that
// flag first.
std::expected<void, std::string> setup(Shell &shell) {
    for (const char *name : {"QUENDAL_DEV_PROFILE", "QUENDAL_DEV_TEST_LOGIN"}) {
        const char *value = std::getenv(name);
        // A variable set to an empty string also stops the start, because getenv then gives a
        // valid empty text and not null.
        if (value && g_utf8_validate(value, -1, nullptr))
            return std::unexpected(std::string(name) +
                                   " works only in development builds; unset it to start quendal");
    }
    auto dir = desktop::data_dir(shell.config.identifier);
    if (!dir)
        return std::unexpected("the app's data folder is unknown: " + dir.error());
    shell.data_dir = state::profile_dir(*dir);
    // One run per profile: two would write the one account and its group states together.
    auto claimed = instance::Instance::claim(shell.data_dir);
    if (!claimed)
        return std::unexpected(claimed.error());
    // A null claim is not an error but a profile held elsewhere. The 20 s leave the holder time to
    // finish its own start; if it does not answer by then, this start fails.
    if (!*claimed) {
        if (auto handed = instance::hand_over(shell.data_dir, std::chrono::seconds(20)); !handed)
            return std::unexpected(handed.error());
        shell.handed_over = true;
        return {};
    }
    // The lock lasts as long as this object, so the Shell keeps it.
    shell.instance = std::move(*claimed);
    const desktop::WindowConfig *entry = config::find_window(shell.config, "main");
    if (!entry)
        return std::unexpected(
            std::string("the main window (label \"main\") is missing from the built-in "
                        "configuration"));
    std::string error;
    // The window is made before the state is opened, so its callbacks have to cope with a null
    // app.state.
    desktop::Window *window = desktop::create_window(*entry, navigation_allowed, &error);
    if (!window)
        return std::unexpected("the main window could not be made: " + error);
    Shell *app = &shell;
    window->on_page_lost([app](std::string_view reason) { page_lost(*app, reason); });
    shell.main_events = std::make_unique<desktop::WindowEvents>(
        *window,
        desktop::WindowHandlers{
            .close_requested =
                [app] {
                    // Closing does not end the program: the window is hidden, or minimised when no
                    // tray icon is shown.
                    commands::hide_main_window(*app);
                    return true;
                },
            .focus_changed = [app](bool focused) { commands::set_window_focused(*app, focused); },
            .files_dropped =
                [app](std::vector<std::filesystem::path> paths) {
                    // Looked up at the time of the drop, because the default handler is set
                    // further down. A drop before that is ignored.
                    if (app->later.on_files_dropped)
                        app->later.on_files_dropped(*app, std::move(paths));
                },
        });
    // Without a tray the start fails. A socket that cannot be listened on, just below, is merely
    // printed and the start goes on.
    if (auto tray = build_tray(shell); !tray)
        return tray;
    // A later start of this profile shows this run's window.
    if (auto heard = shell.instance->listen([app] { commands::show_main_window(*app); }); !heard)
        std::fprintf(stderr, "%s\n", heard.error().c_str());
    // Plain copies a crash left in the temporary folder.
    commands::remove_leftover_downloads();
    // Keys, dialogs, drop handler and notifier are made here if the Shell has none yet, so a
    // caller can put in its own before setup.
    if (!shell.keys)
        shell.keys =
            std::make_unique<state::OsKeyStore>(state::OsKeyStore::for_profile(shell.data_dir));
    shell.state = state::AppState::open_with(shell.data_dir, *shell.keys);
    if (!shell.dialogs)
        shell.dialogs =
            std::make_unique<desktop::Dialogs>([] { return main_window(); }, shell.config.product);
    // Binding takes the state, so it has to follow open_with.
    commands::bind_all(shell.dispatcher, shell.state);
    commands::bind_shell_commands(shell, shell.state,
                                  {commands::notification_step(shell), commands::keep_pieces()},
                                  *shell.dialogs);
    if (!shell.later.on_files_dropped)
        shell.later.on_files_dropped = [](Shell &s, std::vector<std::filesystem::path> paths) {
            // The entries are made by a task: a drop may name many files on a slow disk.
            s.pool.spawn([state = s.state, paths = std::move(paths)] {
                commands::on_files_dropped(*state, paths);
            });
        };
    if (!shell.notifier)
        shell.notifier = std::make_shared<desktop::Notifier>(shell.config.product);
    // Run in the listed order and last, because the starters set in build dereference app.state.
    for (const auto &step : {shell.later.report_set_state, shell.later.spawn_update_checks,
                             shell.later.spawn_session_server, shell.later.spawn_change_loop})
        if (step)
            step(shell);
    return {};
}

std::expected<void, std::string> build_tray(Shell &shell) {
    desktop::TrayOptions options{
        .id = "main",
        .title = "quendal",
        .items = {{"open", "Open quendal"}, {"quit", "Quit quendal"}},
        .secondary_item = "open",
        .activate_item = "open",
        .icon_png = window_icon_png(shell.config),
        .icon_parent = {},
    };
    Shell *app = &shell;
    auto tray = desktop::Tray::create(std::move(options), [app](std::string_view id) {
        if (id == "open")
            commands::show_main_window(*app);
        else if (id == "quit")
            desktop::quit(0);
    });
    if (!tray)
        return std::unexpected(tray.error().text());
    // The Shell owns the tray from here; hide_main_window asks it whether the icon can be seen.
    shell.tray = std::move(*tray);
    return {};
}

// Does not return: both ways out end in _exit.
void run() {
    auto shell = build();
    if (!shell) {
        std::fprintf(stderr, "%s\n", shell.error().message.c_str());
        // _exit does not flush the standard streams, so the message could be lost without this.
        std::fflush(stderr);
        _exit(shell.error().status);
    }
    int status = desktop::run([&](int *failed) {
        auto done = setup(**shell);
        // Tested before plain success, since a hand-over also leaves done without an error. The
        // status is then 0: the running program has answered and this process has nothing left to
        // do.
        if (done && (*shell)->handed_over) {
            *failed = 0;
            return false;
        }
        if (done)
            return true;
        std::fprintf(stderr, "%s\n", done.error().c_str());
        desktop::set_quit_on_last_window(false);
        // setup can fail after the window was made, for example at the tray, so windows that exist
        // by then are taken down.
        for (desktop::Window *w : desktop::windows())
            desktop::destroy_window(w->label());
        *failed = 1;
        return false;
    });
    // The program's threads are asked to stop and joined (its loops, the session server and its
    // calls, reads in turn, host lookups, the notifications' thread). One still waiting on a
    // stalled server after a few seconds is ended with the process, as are the tasks of its
    // pool: _exit runs no destructor, so nothing of the program runs while it ends.
    runtime::threads().stop_and_join(std::chrono::seconds(5));
    // A limit of its own: up to 5 s for the threads above, then up to 2 s for lookups.
    net::join_lookups(std::chrono::seconds(2));
    desktop::end_notifications();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

} // namespace lib

namespace commands {

void hide_main_window(lib::Shell &app) {
    GtkWindow *window = lib::main_window();
    // With a window but no visible icon the function ends early, leaving the focus flag as it is
    // and showing no notice about the tray.
    if (window && !(app.tray && app.tray->shown())) {
        // No tray host shows the icon: a hidden window could not be brought back.
        desktop::iconify_window(window);
        return;
    }
    // Lowered directly, without waiting for a focus event from the window.
    set_window_focused(app, false);
    if (window)
        desktop::hide_window(window);
    show_tray_notice_once(app);
}

void show_main_window(lib::Shell &) {
    if (GtkWindow *window = lib::main_window())
        desktop::present_window(window);
}

// Records the focus. Gaining it also sets the unread count to zero and renews the tray title;
// losing it leaves the count alone.
void set_window_focused(lib::Shell &app, bool focused) {
    if (!app.state)
        return;
    {
        // The mutex guards the attachments data. The block ends before the unread count is
        // touched, which is atomic and needs no lock.
        std::lock_guard lock(app.state->attachments_mutex);
        app.state->attachments.focused = focused;
    }
    if (!focused)
        return;
    app.state->unread.store(0);
    refresh_tray_tooltip(app);
}

void refresh_tray_tooltip(lib::Shell &app) {
    // May be called from any thread: elsewhere than on the main thread it posts itself there and
    // returns at once, so the title can change a little later.
    if (!desktop::on_main_thread()) {
        desktop::run_on_main([&app] { refresh_tray_tooltip(app); });
        return;
    }
    if (!app.tray || !app.state)
        return;
    std::uint32_t unread = app.state->unread.load();
    // A count of 3 gives "quendal — 3 unread", and 0 gives the bare name.
    app.tray->set_title(unread > 0 ? "quendal — " + std::to_string(unread) + " unread"
                                   : std::string("quendal"));
}

void show_tray_notice_once(lib::Shell &app) {
    // exchange returns the earlier value, so one caller per run gets past this line even if two
    // arrive together. A call before the state is open does not use up that chance.
    if (!app.state || app.state->tray_notice_shown.exchange(true))
        return;
    // Covers earlier runs. A record that cannot be read counts as not shown, so the notice appears
    // again rather than being lost.
    auto shown = state::read_tray_notice_shown(app.data_dir);
    if (shown && *shown)
        return;
    // Written before the notice is shown. A failed write is reported but does not hold the notice
    // back; a later run may then repeat it.
    if (auto remembered = state::write_tray_notice_shown(app.data_dir); !remembered)
        ui_error::emit_error("the tray notice could not be remembered: " + remembered.error());
    // The task holds its own references to state and notifier. Its outcome is kept as well:
    // notifications_available becomes true if the notice could be shown, and false if it failed or
    // there is no notifier.
    app.pool.spawn([st = app.state, notifier = app.notifier] {
        bool ok = notifier && notifier->show("quendal", lib::notice_body).has_value();
        st->notifications_available.store(ok);
    });
}

} // namespace commands
