// This person's agents joining and leaving rooms (`add_agent_to_room`,
// `remove_agent_from_room`) and the room's agent panel (`room_agents`): one row per agent present,
// whose it is, what may be done with it, the warnings its settings deserve and the providers its
// devices stated.
#pragma once

#include "app/common/agents.h"
#include "app/common/dispatcher.h"
#include "app/state/state.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace commands {

// One agent of a room as the panel shows it.
struct RoomAgent {
    std::string id;
    std::string name;
    bool owner = false;
    bool can_remove = false;
    std::optional<std::string> private_reason;
    std::vector<agents::WarningView> warnings;
    bool can_answer_now = false;
    std::string providers;
    bool missing_keys = false;
    bool operator==(const RoomAgent &) const = default;
};

// {"id", "name", "owner", "canRemove", "privateReason" (only when set), "warnings",
// "canAnswerNow", "providers", "missingKeys"} in that order.
nlohmann::ordered_json to_json(const RoomAgent &row);

// The room's agents from the store, one row per (person, agent id) in member order, then sorted
// by name (bytes; stable). `directory` holds this person's agent identities as the directory
// lists them and only feeds missingKeys. Fails with the first read's error: own_person's,
// room_roles', "the people of {} could not be read: {}", "the members of {} could not be read:
// {}", "the ready agents of {} could not be read: {}", "the stated providers of {} could not be
// read: {}", a record's, a setup's or a label's.
std::expected<std::vector<RoomAgent>, std::string>
room_agent_list(store::Store &store, std::string_view room,
                const std::vector<std::string> &directory);

// The identities among `identities` that are agent identities of the person with this agent id
// (exact texts), in their order.
std::vector<std::string> agent_identities_of(const std::vector<std::string> &identities,
                                             std::string_view person, std::string_view agent_id);

// Binds `add_agent_to_room`, `remove_agent_from_room` and `room_agents`.
void bind_room_agents(dispatcher::Dispatcher &dispatcher,
                      const std::shared_ptr<state::AppState> &app);

} // namespace commands
