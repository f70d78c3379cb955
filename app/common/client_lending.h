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
// connected mark when the client reports itself dead. Commands that lock the account with
// commands::lock_account wait for it meanwhile instead of being refused as busy.
std::optional<net::Client> take_client(state::Account &account);

// The same, but while a backup runs or the client is lent it waits, looking again every 50 ms
// as commands do; none only when, with neither mark set, the state holds no client.
std::optional<net::Client> take_client_when_free(state::Account &account);

// Puts a lent client back (a client put there meanwhile is dropped), clears the busy mark and
// wakes the commands waiting for it.
void put_client(state::Account &account, net::Client client);

// Marks the agent running: true when it was not running, false (and nothing changes) when it
// already was. A caller that got true calls end_agent_run once the run is over.
bool begin_agent_run(state::Account &account, std::string_view agent);

// Takes the agent off the running agents; nothing happens when it was not there.
void end_agent_run(state::Account &account, std::string_view agent);

} // namespace answering
