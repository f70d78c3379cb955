// Other people's key changes and this person's own key code: the commands `key_changes`,
// `accept_key_change` and `key_code`, and the one-line summary of an accepted key change.
#pragma once

#include "app/dispatcher.h"
#include "app/state.h"

#include <memory>

namespace commands {

// The command `key_code`: this account's own key code, read from the store; "your key code
// could not be read: {}".
dispatcher::Result key_code(state::Account &account);

void bind_key_changes(dispatcher::Dispatcher &dispatcher,
                      const std::shared_ptr<state::AppState> &app);

} // namespace commands
