// The setup screen's Test: `test_agent` runs the agent once, locked down, with a fixed question,
// and keeps the setup's hash as its Test pass when the run ends without an error.
#pragma once

#include "app/common/agent_setup.h"
#include "app/common/dispatcher.h"
#include "app/common/provider_keys.h"
#include "app/state/state.h"

#include <memory>
#include <string_view>

namespace commands {

// The question a Test asks: about the first folder when the setup has folders, else one that
// needs none.
inline constexpr std::string_view test_prompt_with_folders =
    "Look at your first folder and say in two sentences what it holds. Name the files you read.";
inline constexpr std::string_view test_prompt_without_folders =
    "Say in one sentence that you have no folders.";

// True when the setup's hash is byte for byte the pass.
bool test_pass_still_holds(const agents::AgentSetup &setup, std::string_view pass);

// The command `test_agent`: marks the agent running ("this agent is already running; try again
// in a moment" when it is), reads its setup, its provider ("the provider this agent was set up
// with is gone from this computer") and the provider's key, runs it with no account lock held
// and answers the run's result. A run without error stores the tested setup's hash as the pass,
// waiting for a lent-out client; a setup saved meanwhile gives "the setup changed during the
// Test; test again" and no pass. Emits "changed" when the run ended and the command did not
// fail. The running mark is cleared on every path.
dispatcher::Result test_agent(state::AppState &app, std::string_view id,
                              agents::ProviderKeys &keys);

// Binds `test_agent`, with the providers' keys in the desktop's Secret Service.
void bind_agent_test(dispatcher::Dispatcher &dispatcher,
                     const std::shared_ptr<state::AppState> &app);

} // namespace commands
