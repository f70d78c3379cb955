// The setup screen's commands: `agent_setup` reads how this computer runs an agent,
// `set_agent_setup` checks and saves it (the first save here also gives the agent its own key,
// store and relay client) and tells the relay which agents this computer runs, and
// `agent_pick_folder` lets the user choose a folder for the setup.
#pragma once

#include "app/common/dispatcher.h"
#include "app/state/key_store.h"
#include "app/state/state.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string_view>

namespace desktop {
class Dialogs;
}

namespace commands {

// The agent's setup on this computer, the default one when it has none; the refusals of
// client_ref or "the setup could not be read: {}". The id is not checked.
dispatcher::Result agent_setup(state::Account &account, std::string_view id);

// Saves the setup under the account lock, held across every relay step: signs in when needed,
// needs a live record ("no such agent", "this agent was deleted"), checks the setup, keeps the
// stored Test pass only for an equal setup, writes it, makes the agent's key and client when it
// has none here (lent-out clients count as had), marks its provider statement owed when the
// provider or model changed, and tells the relay which agents run here (a failure there is an
// "error" event, not a failure). Emits "changed"; answers the saved setup.
dispatcher::Result set_agent_setup(state::AppState &app, std::string_view id,
                                   const nlohmann::json &setup, state::KeyStore &keys);

// The chosen folder's path, null when cancelled; the picker's failures, or "the chosen folder's
// name is not plain text; rename it or choose another".
dispatcher::Result agent_pick_folder(desktop::Dialogs &dialogs);

// Binds `agent_setup` and `set_agent_setup`, with the store key from the desktop's Secret Service.
void bind_agent_setups(dispatcher::Dispatcher &dispatcher,
                       const std::shared_ptr<state::AppState> &app);
// Binds `agent_pick_folder`; the dialogs outlive the dispatcher's calls.
void bind_agent_pick_folder(dispatcher::Dispatcher &dispatcher,
                            const std::shared_ptr<state::AppState> &app, desktop::Dialogs &dialogs);

} // namespace commands
