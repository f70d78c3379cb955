// Bounded reads of the store for work that must not grow with its history: the files a keep
// pass may fetch, and a window of a room's messages for the room view.
#pragma once

#include "core/store/store.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store {

// The files that may be fetched at `now`: neither kept nor gone, of a message not deleted,
// without a pause past `now`; in Store::file_keeping's order. Read through the index of the
// files neither kept nor gone, so kept and gone files cost nothing. Db as for file_keeping.
Result<std::vector<FileKeeping>> keep_candidates(Store &store, std::int64_t now);

// The first row of `file_ref` in the room, in Store::file_keeping's order (sent_at, then file
// row); none when the room has none. Reads only that reference's rows. Db as for file_keeping.
Result<std::optional<FileKeeping>> first_file_row(Store &store, std::string_view room,
                                                  std::string_view file_ref);

// Which part of a room's messages a windowed read gives: the newest `count`, the `count` before
// a message, `count` from a message on (it first), or `count` around one (the older half before
// it, the rest from it on).
struct MessageWindow {
    enum class Kind { Newest, Before, From, Around };
    Kind kind = Kind::Newest;
    std::string message_id; // for every kind but Newest
    std::size_t count = 0;
};

// The messages of a window in order, and whether the room has messages before and after it.
struct WindowParts {
    std::vector<MessageParts> messages;
    bool older = false;
    bool newer = false;
    // The sent_at of the message the window was placed by, when the room holds it.
    std::optional<std::int64_t> place_at;
};

// A window of the room's messages that are not deleted, each with its parts as
// Store::messages_with_parts gives them, ordered by sent_at and then id, and whether such
// messages lie before and after it. A deleted message still marks its place. A window from or
// around a message the room does not hold is the newest; one before it is Refused ("the message
// {} is not in this room"). Reads about `count` rows through the index of the room's order.
Result<WindowParts> message_window(Store &store, std::string_view room,
                                   const MessageWindow &window);

} // namespace store
