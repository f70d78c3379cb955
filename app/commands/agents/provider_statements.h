// The change loop's step that states, in every room where an owed agent of this person is a
// member, which model provider it runs on: this computer's setup for the agents run here, the
// record for outside agents.
#pragma once

#include "app/state/state.h"

#include <chrono>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace commands {

// One statement to send.
struct PendingProvider {
    std::string agent;
    std::string room;
    std::string identity; // the agent's member identity in the room
    std::string provider; // the provider word
    std::optional<std::string> model;
    bool outside = false;
    bool operator==(const PendingProvider &) const = default;
};

// The statements the agents owe: agent by agent (deleted, absent and unstated ones passed over),
// room by room in stored order, identity by identity in member order; an agent run here states
// only for this device's identity, an outside agent for each of its identities. The record's,
// the setup's or the providers' reading error, "the rooms could not be read: {}" or "the members
// of {} could not be read: {}".
std::expected<std::vector<PendingProvider>, std::string>
pending_provider_statements(store::Store &store, std::string_view person,
                            std::string_view device_half, const std::set<std::string> &agents);

// The wait after the n-th failed pass in a row (n >= 1): 1 s, doubling, at most 60 s.
std::chrono::seconds provider_statement_wait(std::uint32_t failures);

// One pass, holding the account lock throughout: nothing while not connected, while no agent
// owes a statement, or before the wait after a failed pass is over at `now` (monotonic). A
// statement already queued is never queued again while its agent is owed: one that waits in the
// outbox gets its room synced again instead. Stops at the first failure, which is emitted as an
// "error" event unless it repeats the last one, and waits before the next pass; a pass through
// every statement takes its agents out of the owed set.
void state_own_providers(state::AppState &app, std::chrono::steady_clock::time_point now);

} // namespace commands
