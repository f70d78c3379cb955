// The change loop's pass over the agents' relay clients: each is signed in when it needs to be
// (backing off after failures), synced when a notice that calls for a sync waits on it, and its
// problems are shown once rather than on every pass.
#pragma once

#include "app/background/change_loop.h"

#include <string>
#include <string_view>

namespace state {
struct AppState;
struct Inner;
} // namespace state

namespace change_loop {

// One pass over the agents whose clients the account state holds when it starts. A client is lent
// out of the map (its id among the lent-out agents) while it signs in and syncs, without the
// account lock; an agent whose client is away is passed over. A failed sign-in waits
// back_off(n, jitter) on `clock` before the next attempt and emits "an agent could not sign in:
// {}" for the first failure in a row only; a failed sync emits "an agent's rooms could not be
// read: {}" unless that was the agent's last problem already.
void sync_agent_clients(state::AppState &app, const Clock &clock);

// The text made readable with the account's store, unchanged while the account holds no client.
std::string readable(state::Inner &inner, std::string_view text);

} // namespace change_loop
