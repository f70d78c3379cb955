// Outside agents, run by a connector elsewhere: `outside_request_preview` shows what a pasted
// connector request line asks for, `add_outside_agent` adds the agent it runs and answers the
// identity line for the connector.
#pragma once

#include "app/common/dispatcher.h"
#include "app/state/state.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace commands {

// The answer of add_outside_agent.
struct OutsideAgent {
    std::string id;
    std::string name;
    std::string provider_words;
    std::optional<std::string> model;
    std::string identity_line;

    // {"id","name","providerWords","model","identityLine"} in that order; no "model" without one.
    nlohmann::ordered_json to_json() const;
};

// The preview of a request line; the line's refusal. Takes no lock and reads no store.
dispatcher::Result outside_request_preview(std::string_view line);

// Checks the line and makes the agent's id, then under the account lock, held across its relay
// requests: saves the record marked outside, vouches for the connector's key with the account
// key, publishes the connector's identity with that vouch, and answers the agent with its
// identity line; emits "changed". A failure after the record is saved leaves the record.
dispatcher::Result add_outside_agent(state::AppState &app, std::string_view line);

// Binds `outside_request_preview` and `add_outside_agent`.
void bind_outside_agents(dispatcher::Dispatcher &dispatcher,
                         const std::shared_ptr<state::AppState> &app);

} // namespace commands
