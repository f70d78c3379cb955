// Lending the account's relay client to background work for one piece of relay work, and the set
// of agents running on this computer. Each call takes the account lock for one short step.
#pragma once

#include "app/state/state.h"

#include <optional>
#include <string_view>

namespace answering {

// Takes the account's relay client out of the account state and sets the busy mark; none while
// a backup runs, while the client is already lent (busy), or when the state holds no client.
// The borrower gives it back with put_client as soon as its relay step is done, and clears the
// connected mark when the client reports itself dead.
std::optional<net::Client> take_client(state::Account &account);

// Puts a lent client back (a client put there meanwhile is dropped) and clears the busy mark.
void put_client(state::Account &account, net::Client client);

// Marks the agent running: true when it was not running, false (and nothing changes) when it
// already was. A caller that got true calls end_agent_run once the run is over.
bool begin_agent_run(state::Account &account, std::string_view agent);

// Takes the agent off the running agents; nothing happens when it was not there.
void end_agent_run(state::Account &account, std::string_view agent);

} // namespace answering
