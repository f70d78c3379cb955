// Bounded reads of the messages a room shows: neither deleted nor withheld (hidden as
// suspicious, or from a device whose key change is not accepted). They sit with the other
// message reads in messages.cpp.
#pragma once

#include "core/store/store.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace store {

// The room's message of that id when it is neither deleted nor withheld; none otherwise.
Result<std::optional<Message>> shown_message(Store &store, std::string_view room,
                                             std::string_view message_id);

// Up to `limit` of the room's messages that are neither deleted nor withheld, newest first
// (sent_at, then id, both descending); reads no more rows than it answers.
Result<std::vector<Message>> newest_shown_messages(Store &store, std::string_view room,
                                                   std::int64_t limit);

} // namespace store
