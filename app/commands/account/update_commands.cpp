#include "app/commands/account/update_commands.h"

#include "app/common/commands.h"
#include "app/common/host.h"
#include "app/common/update_check.h"
#include "app/state/state.h"

#include <mutex>
#include <optional>
#include <string>

namespace commands {
namespace {

// The long task that holds the account now, as its refusal; none when no such mark is set.
std::optional<std::string> long_task(const state::Inner &inner) {
    if (inner.linking)
        return "this computer is already linking or starting over; wait for it to finish";
    if (inner.backup_running)
        return "a backup is running; try again in a moment";
    if (inner.busy)
        return "busy; try again in a moment";
    if (inner.link_wait)
        return "a new device is being waited for; update once it has joined or the wait ended";
    return std::nullopt;
}

// What a restart would cut off now: a long task, or an agent answering on this computer.
std::optional<std::string> in_the_way(const state::Inner &inner) {
    if (auto held = long_task(inner))
        return held;
    if (!inner.agents_running.empty())
        return "an agent is answering right now; update once it has finished";
    return std::nullopt;
}

std::string server_of(host::Host &app) {
    state::Account &account = *app.app_state()->account;
    std::lock_guard lock(account.mutex);
    return account.inner.server;
}

} // namespace

dispatcher::Result check_update(host::Host &app) {
    updates::UpdateView view{app.version(), {}, {}};
    auto offered = updates::find_update(app, server_of(app));
    if (!offered)
        return std::unexpected(ui_error::UiError(offered.error()));
    if (*offered) {
        view.available = (*offered)->version;
        view.notes = (*offered)->notes;
    }
    return updates::to_json(view);
}

dispatcher::Result install_update(host::Host &app) {
    state::Account &account = *app.app_state()->account;
    std::string server;
    {
        auto lock = commands::lock_account(account);
        if (auto held = in_the_way(account.inner))
            return std::unexpected(ui_error::UiError(*held));
        server = account.inner.server;
    }
    auto offered = updates::find_update(app, server);
    if (!offered)
        return std::unexpected(ui_error::UiError(offered.error()));
    if (!*offered)
        return std::unexpected(ui_error::UiError("there is no newer version to install"));
    const desktop::Update &update = **offered;
    auto files = update.download({}, {});
    if (!files)
        return std::unexpected(
            ui_error::UiError("the update was not installed: " + files.error().text()));

    // A link, link wait, restore, start-over, backup or agent run that began meanwhile would be
    // cut by the restart, so the marks are looked at again, and the account stays locked until
    // the program restarts.
    auto lock = commands::lock_account(account);
    if (auto held = in_the_way(account.inner))
        return std::unexpected(ui_error::UiError(*held));
    if (auto installed = update.install(*files); !installed)
        return std::unexpected(
            ui_error::UiError("the update was not installed: " + installed.error().text()));
    if (auto failed = app.restart_program(update.program()))
        return std::unexpected(ui_error::UiError(
            "the update was installed, but quendal could not start again: " + failed->text()));
    return nlohmann::ordered_json();
}

void bind_update_commands(host::Host &app) {
    host::Host *shell = &app;
    app.command_dispatcher().bind(
        "check_update", [shell](const dispatcher::Args &) { return check_update(*shell); });
    app.command_dispatcher().bind(
        "install_update", [shell](const dispatcher::Args &) { return install_update(*shell); });
}

} // namespace commands
