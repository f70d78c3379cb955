#include "core/store/kept_copies.h"

#include <algorithm>
#include <tuple>

namespace store {

Result<std::vector<KeptCopy>> kept_copies_in(db::Connection &conn) {
    // The file rows lead and each finds its message by id; left to itself the planner walks
    // every message instead, and sorting in SQL costs more than sorting here.
    auto st = conn.prepare("SELECT m.room, f.file_ref FROM message_files f"
                           " CROSS JOIN messages m ON m.id = f.message_id"
                           " WHERE f.kept_at IS NOT NULL AND m.deleted = 0");
    if (!st)
        return std::unexpected(StoreError(st.error()));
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

} // namespace store
