// Bounded reads of the messages a room shows: neither deleted nor withheld (hidden as
// suspicious, or from a device whose key change is not accepted). They sit with the other
// message reads in messages.cpp.
#pragma once

#include "core/store/store.h"

#include <cstdint>
#include <optional>
#include <string>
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

// A place in a room's order: a message's sent_at and id.
struct RoomPlace {
    std::int64_t at = 0;
    std::string id;
    bool operator==(const RoomPlace &) const = default;
};

// Up to `limit` of the room's messages that are neither deleted, withheld nor in a record
// version this program cannot read, oldest first (sent_at, then id): those after `after`, or
// without it the newest `limit`. Reads through the index of the room's order no more rows than
// it answers, besides the withheld and unreadable ones it passes over.
Result<std::vector<Message>> readable_messages_after(Store &store, std::string_view room,
                                                     const std::optional<RoomPlace> &after,
                                                     std::int64_t limit);

// The first of the room's messages after the message `post` in the room's order, neither
// deleted, withheld nor unreadable, that replies to `post`, is written by `by` (a device of that
// person, or with an agent id that agent of the person on any device) or mentions `mentioned`
// (that person, or that agent of the person); none when there is none yet or the room does not
// hold `post`. Walks only the messages after `post`.
Result<std::optional<Message>> first_answer(Store &store, std::string_view room,
                                            std::string_view post,
                                            const std::optional<message::Mention> &by,
                                            const std::optional<message::Mention> &mentioned);

} // namespace store
