#include "core/store/kept_copies.h"

#include <algorithm>
#include <limits>
#include <tuple>

namespace store {

Result<std::vector<KeptCopy>> kept_copies_in(db::Connection &conn, std::uint64_t after) {
    // The file rows lead and each finds its message by id; left to itself the planner walks
    // every message instead, and sorting in SQL costs more than sorting here. Files kept since a
    // mark are found through the index of keeping numbers.
    const bool since = after > 0;
    auto st = conn.prepare(since ? "SELECT m.room, f.file_ref FROM message_files f"
                                   " CROSS JOIN messages m ON m.id = f.message_id"
                                   " WHERE f.kept_seq > ?1 AND f.kept_at IS NOT NULL"
                                   " AND m.deleted = 0"
                                 : "SELECT m.room, f.file_ref FROM message_files f"
                                   " CROSS JOIN messages m ON m.id = f.message_id"
                                   " WHERE f.kept_at IS NOT NULL AND m.deleted = 0");
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (since) {
        const auto mark = static_cast<std::int64_t>(
            std::min<std::uint64_t>(after, std::numeric_limits<std::int64_t>::max()));
        if (auto b = st->bind_all(mark); !b)
            return std::unexpected(StoreError(b.error()));
    }
    std::vector<KeptCopy> out;
    for (;;) {
        auto row = st->step();
        if (!row)
            return std::unexpected(StoreError(row.error()));
        if (!*row)
            break;
        out.push_back({st->text(0), st->text(1)});
    }
    const auto key = [](const KeptCopy &c) { return std::tie(c.room, c.file_ref); };
    std::sort(out.begin(), out.end(),
              [&](const KeptCopy &a, const KeptCopy &b) { return key(a) < key(b); });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

Result<std::uint64_t> kept_copies_mark_in(db::Connection &conn) {
    auto n = conn.query_int("SELECT seq FROM files_kept_counter WHERE id = 1");
    if (!n)
        return std::unexpected(StoreError(n.error()));
    return static_cast<std::uint64_t>(std::max<std::int64_t>(n->value_or(0), 0));
}

} // namespace store
