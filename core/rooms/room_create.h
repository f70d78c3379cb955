// Making a room's MLS group with this device as its only member (the Store methods that record
// the room are declared in store.h: create_room, create_private_room, forget_unopened_room).
#pragma once

#include "core/rooms/storage.h"
#include "core/store/error.h"

#include <cstdint>
#include <span>
#include <vector>

namespace rooms {

// Creates the group at epoch 0 under `group_id` with the room group configuration, inside the
// caller's transaction, and gives its GroupInfo (signed, with the ratchet tree) as MLS message
// bytes. rooms::me's failures; Db "create room: {}" (also for a group already stored under the
// id), "group info: {}".
store::Result<std::vector<std::uint8_t>> start_group(Provider &provider,
                                                     std::span<const std::uint8_t> group_id);

} // namespace rooms
