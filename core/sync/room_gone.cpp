/*
 * Asks the store whether a room was deleted and only then whether it was left, so a room with both
 * marks gives the deleted text; the views returned point at constants.
 */
#include "core/sync/room_gone.h"

#include "core/store/store.h"

namespace net {

Result<std::optional<std::string_view>> stored_gone_text(store::Store &store,
                                                         std::string_view room) {
    auto deleted = store.room_deleted(room);
    if (!deleted)
        return std::unexpected(Error::store(deleted.error()));
    if (*deleted)
        return deleted_reason;
    auto left = store.room_left(room);
    if (!left)
        return std::unexpected(Error::store(left.error()));
    if (*left)
        return removed_reason;
    return std::nullopt;
}

} // namespace net
