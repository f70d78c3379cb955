#include "core/store/in_place.h"

#include <algorithm>

namespace store {

Result<std::uint64_t> messages_changed_in_place_in(db::Connection &conn) {
    auto n = conn.query_int("SELECT changes FROM messages_in_place WHERE id = 1");
    if (!n)
        return std::unexpected(StoreError(n.error()));
    return static_cast<std::uint64_t>(std::max<std::int64_t>(n->value_or(0), 0));
}

} // namespace store
