/*
 * Reads the count of in-place message changes and works the change log: a caller takes the highest
 * seq as its mark, can later ask whether a message logged above that mark is gone, and can drop
 * the entries up to a mark.
 */
#include "core/store/in_place.h"

#include <algorithm>

namespace store {

Result<std::uint64_t> messages_changed_in_place_in(db::Connection &conn) {
    auto n = conn.query_int("SELECT changes FROM messages_in_place WHERE id = 1");
    if (!n)
        return std::unexpected(StoreError(n.error()));
    // A missing counter row reads as 0, and a negative count is raised to 0, since the unsigned
    // cast would turn -1 into a huge number.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(n->value_or(0), 0));
}

Result<std::int64_t> message_changes_mark_in(db::Connection &conn) {
    auto n = conn.query_int("SELECT coalesce(max(seq), 0) FROM message_changes");
    if (!n)
        return std::unexpected(StoreError(n.error()));
    return n->value_or(0);
}

Result<bool> messages_removed_since_in(db::Connection &conn, std::int64_t after) {
    auto n = conn.query_int("SELECT EXISTS(SELECT 1 FROM message_changes c WHERE c.seq > ?1 AND "
                            "NOT EXISTS (SELECT 1 FROM messages m WHERE m.id = c.message_id))",
                            after);
    if (!n)
        return std::unexpected(StoreError(n.error()));
    return n->value_or(0) != 0;
}

Result<void> forget_message_changes_in(db::Connection &conn, std::int64_t upto) {
    if (auto r = conn.run("DELETE FROM message_changes WHERE seq <= ?1", upto); !r)
        return std::unexpected(StoreError(r.error()));
    return {};
}

} // namespace store
