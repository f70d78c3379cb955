// What an agent reads when it answers a room: the fixed opener of its prompt, the room messages
// chosen for it (the selected ones and the newest others up to 50 in all, in time order) with
// their authors' labels and readable attachments, from this computer's copy of the room.
#pragma once

#include "core/marking/marking.h"
#include "core/store/store.h"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace answering {

// The opener of every agent's prompt; 394 bytes of ASCII on one line.
extern const std::string_view prompt_opener;

// Messages in an agent's prompt, selected ones included, as long as fewer are selected.
inline constexpr std::size_t context_limit = 50;

// The messages for an agent's prompt: each selected id once, at its first place (each must name
// a message of the room that is neither deleted nor withheld), then, while fewer than 50 are
// selected, the newest other such messages up to 50 in all; ordered by sent time, then id. A
// failed read or a selected id that names no such message fails the whole list with a text.
std::expected<std::vector<marking::RoomMessage>, std::string>
marked_input(store::Store &store, std::string_view room, const std::vector<std::string> &selected,
             std::string_view own_person);

// How a message's author is named to an agent: "Bot {} (agent)" with the record's name for an
// agent of this account with a record that is not deleted, with the display name of the agent's
// person otherwise; "{} (person)" with the display name of the person for anything else. A name
// that cannot be read is "unknown person". Never fails.
std::string author_label(store::Store &store, std::string_view room, std::string_view author,
                         std::string_view own_person);

} // namespace answering
