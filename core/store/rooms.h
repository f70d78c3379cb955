// Rooms in the store: the free read of waiting removals (the Store's room methods are declared in
// store.h under "rooms").
#pragma once

#include "core/store/db.h"
#include "core/store/error.h"

#include <string_view>

namespace store {

// True when the relay's last read answer for the room listed `identity` as waiting to be removed.
Result<bool> removal_waiting_in(db::Connection &conn, std::string_view room,
                                std::string_view identity);

} // namespace store
