// The newest message time of one room, read through the room and time index.
#pragma once

#include "core/store/db.h"
#include "core/store/error.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace store {

// The latest sent_at of the room's messages, deleted ones included; none without messages.
Result<std::optional<std::int64_t>> newest_message_in(db::Connection &conn, std::string_view room);

} // namespace store
