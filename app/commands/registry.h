// The one place that knows every command module: each built command bound to its dispatcher row.
#pragma once

#include "app/commands/rooms/sync_command.h"

#include <memory>

namespace desktop {
class Dialogs;
}
namespace dispatcher {
class Dispatcher;
}
namespace host {
class Host;
}
namespace state {
struct AppState;
}

namespace commands {

// Binds every built command to its row; called once by start-up, after the state is open.
// Each command module adds its own line here.
void bind_all(dispatcher::Dispatcher &dispatcher, const std::shared_ptr<state::AppState> &app);

// The commands that reach the shell: `sync` with the steps it runs after each sync, the update
// commands, and picking attachments, saving a message's file and exporting the account's data
// with the native dialogs. Binds over bind_all's `sync`; the host and the dialogs outlive the
// dispatcher's calls.
void bind_shell_commands(host::Host &host, const std::shared_ptr<state::AppState> &app,
                         SyncSteps steps, desktop::Dialogs &dialogs);

} // namespace commands
