#include "core/store/newest.h"

namespace store {

Result<std::optional<std::int64_t>> newest_message_in(db::Connection &conn, std::string_view room) {
    // max() over the (room, sent_at) index is one look-up at the end of the room's range.
    return lift(conn.query_int("SELECT max(sent_at) FROM messages WHERE room = ?1", room));
}

} // namespace store
