#include "core/store/kept_copies.h"

namespace store {

Result<std::vector<KeptCopy>> kept_copies_in(db::Connection &conn) {
    auto st = conn.prepare("SELECT DISTINCT m.room, f.file_ref FROM message_files f"
                           " JOIN messages m ON m.id = f.message_id"
                           " WHERE f.kept_at IS NOT NULL AND m.deleted = 0"
                           " ORDER BY m.room, f.file_ref");
    if (!st)
        return std::unexpected(StoreError(st.error()));
    std::vector<KeptCopy> out;
    for (;;) {
        auto row = st->step();
        if (!row)
            return std::unexpected(StoreError(row.error()));
        if (!*row)
            return out;
        out.push_back({st->text(0), st->text(1)});
    }
}

} // namespace store
