// A room's own settings from the page: its name and description (stated into the room as a room
// record), leaving it and deleting it for everyone: the commands `rename_room`,
// `set_room_description`, `leave_room` and `delete_room`.
#pragma once

#include "app/common/dispatcher.h"
#include "app/state/state.h"

#include <memory>
#include <string_view>

namespace commands {

// The command `rename_room`: refuses a blank room, a blank name and a name the record check
// refuses before locking; then the client's refusals, "only the room's owner and admins rename
// it", "the room's description could not be read: {}", or "the room could not be renamed: {}".
// States the new name with the stored description, even when the name is unchanged.
dispatcher::Result rename_room(state::Account &account, std::string_view room,
                               std::string_view name);

// The command `set_room_description`: the description trimmed, CR LF made LF; an empty one
// clears it. Refuses a blank room and a description the record check refuses before locking;
// then "only the room's owner and admins change its description", "the room's name could not be
// read: {}", "this room has no name yet, so its description cannot be set; try again in a
// moment", or "the room's description could not be saved: {}".
dispatcher::Result set_room_description(state::Account &account, std::string_view room,
                                        std::string_view description);

// The command `leave_room`: "leave" goes to the relay, whose refusal marks the room when it says
// the room is gone; marks the room left on success. Failures read "you could not leave the room:
// {}".
dispatcher::Result leave_room(state::Account &account, std::string_view room);

// The command `delete_room`: a private chat is refused on this device without a request;
// otherwise "deleteRoom" goes to the relay, whose refusal marks the room when it says the room
// is gone. Marks the room deleted on success. Failures read "the room could not be deleted: {}".
dispatcher::Result delete_room(state::Account &account, std::string_view room);

void bind_room_settings(dispatcher::Dispatcher &dispatcher,
                        const std::shared_ptr<state::AppState> &app);

} // namespace commands
