// The update commands: `check_update` answers the running version and the newer one offered at
// the relay's update endpoint; `install_update` downloads that one, checks its signatures,
// installs it over the installed program's files and starts the program again.
#pragma once

#include "app/common/dispatcher.h"

namespace host {
class Host;
}

namespace commands {

// {"current"}, with "available" and "notes" when a newer version is offered; the errors of
// updates::find_update.
dispatcher::Result check_update(host::Host &app);

// Refuses while a link, restore or start-over ("this computer is already linking or starting
// over; wait for it to finish"), a backup ("a backup is running; try again in a moment") or
// another long task ("busy; try again in a moment") holds the account, and while an agent answers
// on this computer; looks for the update ("there is no newer version to install" when none),
// downloads it and, once the account is still free of long tasks, installs it and restarts with
// the account locked. Download, signature and install failures give "the update was not
// installed: {}". Answers only when the restart returns without an error (a test's restart).
dispatcher::Result install_update(host::Host &app);

// Binds both rows; the host must outlive the dispatcher's calls.
void bind_update_commands(host::Host &app);

} // namespace commands
