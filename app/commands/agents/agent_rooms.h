// How one of this person's agents acts in a room and what the room allows agents: the view of an
// agent's settings in a room (`agent_room_settings`) and their change (`set_agent_room`), the
// agent's posting limit (`set_agent_limit`), the room's rules for agents in its role record
// (`set_agent_ceiling`, `set_suspicious`, `set_agent_files`), and the room's run of automatic
// agent posts (`room_pause_count`) with letting paused agents go on (`resume_room`).
#pragma once

#include "app/common/agent_words.h"
#include "app/common/agents.h"
#include "app/common/dispatcher.h"
#include "app/state/state.h"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace commands {

// The agent's view in the room: its settings there (review, mine and files when the record has
// no entry), the room's limits on this person's agents and the settings' warnings. The setup's,
// own_person's and room_roles' errors, or "the people of {} could not be read: {}".
std::expected<agents::AgentRoomView, std::string>
agent_room_view(store::Store &store, const agents::AgentRecord &record, std::string_view room);

void bind_agent_rooms(dispatcher::Dispatcher &dispatcher,
                      const std::shared_ptr<state::AppState> &app);

} // namespace commands
