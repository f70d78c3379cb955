// The drafts waiting for review on this device: their list (`drafts`), throwing one away
// (`discard_draft`) and sending one as its agent's reviewed post (`send_draft`).
#pragma once

#include "app/common/dispatcher.h"
#include "app/state/state.h"
#include "core/store/drafts.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace commands {

// One row of the drafts list.
struct DraftView {
    std::string id, agent, agent_name, room, room_name, text;
    std::vector<drafts::DraftFile> files;
    std::vector<std::string> warnings;
    std::optional<std::string> reply_to, model, computer;
    std::string why;
    std::int64_t at = 0;
    bool agent_in_room = false;
    bool operator==(const DraftView &) const = default;

    // Every key always, in the order id, agent, agentName, room, roomName, text, files,
    // warnings, replyTo, model, computer, why, at, agentInRoom; absent texts as null.
    nlohmann::ordered_json to_value() const;
};

// The draft's row: the agent's record name ("your agent" without a live record), the room's
// name ("this room" without one) and whether the agent is still in the room. The record's read
// error, "the room's name could not be read: {}", own_person's and agent_is_in_room's texts.
std::expected<DraftView, std::string> draft_view(store::Store &store, const drafts::Draft &draft);

// The commands, called as the page calls them. `drafts` waits while a backup or long task holds
// the account; the other two refuse. Both changes emit "changed" after the lock is let go.
dispatcher::Result list_drafts(state::Account &account);
dispatcher::Result discard_draft(state::Account &account, const std::string &id);
dispatcher::Result send_draft(state::Account &account, const std::string &id,
                              const std::string &text, bool edited, bool confirmed);

void bind_draft_commands(dispatcher::Dispatcher &dispatcher,
                         const std::shared_ptr<state::AppState> &app);

} // namespace commands
