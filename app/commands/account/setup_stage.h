// The set-up stage: `status`, which tells the page where this computer stands, the answers of the
// held situations, `set_server` and `back_to_login`.
#pragma once

#include "app/common/dispatcher.h"
#include "app/state/state.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace commands {

// Stage "link" with the restore's message.
state::Status restore_unfinished_status(std::string_view server);
// Stage "link" with the start-over's message and startOverPending.
state::Status start_over_pending_status(std::string_view server);

// The held answer, in this order: an unfinished restore, a pending start-over (each "login"
// without a pending link), the store-open failure (as the error), a pending link (its note, else
// the default sentence). None when nothing holds the computer.
std::expected<std::optional<state::Status>, std::string>
held_status(std::string_view server, bool restore_unfinished, bool start_over_pending,
            const std::optional<std::string> &store_failure, bool pending_link,
            const std::optional<std::string> &link_note);

// The command `status`: waits while a backup or long task holds the account.
dispatcher::Result status(state::AppState &app);

// Whether an address may be used: "the server address is empty", "the server address must
// start with http:// or https://: {}", or for http:// a host other than 127.0.0.0/8, ::1 or
// localhost "a server on another computer needs https://: {}". Gives the trimmed address.
std::expected<std::string, std::string> checked_server(std::string_view address);

// The command `set_server`: refuses while linking, a backup or a long task holds the account;
// saves the address in app.json, reopens store.db for it and forgets the sign-in's leftovers.
dispatcher::Result set_server(state::AppState &app, std::string_view address);

// The command `back_to_login`: ends every browser sign-in under way, then forgets the pending
// link and its note; refused while linking (the sign-ins end all the same).
// Emits "changed".
dispatcher::Result back_to_login(state::AppState &app);

void bind_setup_stage(dispatcher::Dispatcher &dispatcher,
                      const std::shared_ptr<state::AppState> &app);

} // namespace commands
