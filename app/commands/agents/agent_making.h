// Making, renaming and deleting the account's agents: `create_agent` writes a new agent record,
// `rename_agent` changes its name, `delete_agent` takes the agent's keys out of its rooms and the
// directory, marks its record deleted and removes this computer's pieces of it.
#pragma once

#include "app/common/dispatcher.h"
#include "app/state/state.h"

#include <memory>
#include <string_view>

namespace commands {

// Checks the name before locking, then saves the record {"name", "created", "rooms",
// "perMinute": 1} under a new id; emits "changed" and answers the new agent's row. The name's
// refusal, "the clock is before 1970: {}", the sign-in's and client_mut's refusals, or "the agent
// could not be saved: {}".
dispatcher::Result create_agent(state::AppState &app, std::string_view name);

// Checks the name before locking; then "no such agent", "this agent was deleted", or "the agent
// could not be renamed: {}". Only the name changes; emits "changed", answers null.
dispatcher::Result rename_agent(state::AppState &app, std::string_view id, std::string_view name);

// Under the account lock, held across every relay request: removes the agent's identities from
// each room holding any (in room id order), marks its record {"deleted": true}, forgets its
// client here, removes its setup and store files here, tells the relay which agents run here (a
// failure there is an "error" event only), and unpublishes every identity of it that the
// directory lists. A failing step stops the command with its text and undoes nothing; an
// already deleted agent goes through every step again. Emits "changed", answers null.
dispatcher::Result delete_agent(state::AppState &app, std::string_view id);

// Binds `create_agent`, `rename_agent` and `delete_agent`.
void bind_agent_making(dispatcher::Dispatcher &dispatcher,
                       const std::shared_ptr<state::AppState> &app);

} // namespace commands
