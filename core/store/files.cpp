/*
 * Records for each file of a message whether this device keeps a copy, whether the file is gone,
 * and why it was last not kept. Apart from the two listings, the methods address a file by room
 * and reference, which can match several rows: writes change them all, while the single reads let
 * the row with the lowest rowid speak for the rest. Marking a file kept also indexes its text, and
 * clearing the mark removes its search rows, found through search_files. Open asks live apart from
 * the message rows, in file_asks.
 */
#include "core/store/store.h"

#include <limits>

namespace store {

namespace {

// The room's rows of one file reference, with ?1 the room and ?2 the reference: found by the
// reference, each checked against its message, so the cost does not grow with the room.
constexpr const char *room_rows = " WHERE file_ref = ?2 AND EXISTS (SELECT 1 FROM messages m"
                                  " WHERE m.id = message_files.message_id AND m.room = ?1)";
// The same for the links of kept files' search rows.
constexpr const char *room_links = " WHERE file_ref = ?2 AND EXISTS (SELECT 1 FROM messages m"
                                   " WHERE m.id = search_files.message_id AND m.room = ?1)";

// A kept time wins over the gone flag: kept_at 1000 with gone 1 gives Kept at 1000, and Gone shows
// only while kept_at is null. Presence is tested, not the value, so a kept time of 0 still counts
// as kept.
KeepState keep_state(const std::optional<std::int64_t> &kept_at, std::int64_t gone) {
    if (kept_at)
        return KeepState::kept(*kept_at);
    if (gone != 0)
        return KeepState::gone();
    return {};
}

} // namespace

// Lists the files of deleted messages too, with the deleted flag set for the caller to judge. The
// reads below go by column position, 0 to 14, so a column added to or moved in the SELECT has to
// be matched there. One failed step or bad count fails the whole call; no partial list is
// returned.
Result<std::vector<FileKeeping>> Store::file_keeping() {
    auto st = conn_.prepare(
        "SELECT m.room, m.id, f.name, f.size, f.mime, f.file_ref, f.key, f.sha256, m.sent_at,"
        " f.kept_at, f.gone, m.deleted, f.keep_failed_reason, f.keep_next_at, f.keep_fail_count"
        " FROM message_files f JOIN messages m ON m.id = f.message_id"
        " ORDER BY m.room, m.sent_at, f.rowid");
    if (!st)
        return std::unexpected(StoreError(st.error()));
    std::vector<FileKeeping> out;
    for (;;) {
        auto row = st->step();
        if (!row)
            return std::unexpected(StoreError(row.error()));
        if (!*row)
            break;
        // Checked before the cast to 32 bits, which would wrap silently: 4294967296 would become 0
        // and -1 would become 4294967295.
        std::int64_t count = st->int64(14);
        if (count < 0 || count > std::numeric_limits<std::uint32_t>::max())
            return std::unexpected(StoreError::db("the keep fail count " + std::to_string(count) +
                                                  " of " + st->text(2) + " does not fit 32 bits"));
        FileKeeping k;
        k.room = st->text(0);
        k.message_id = st->text(1);
        k.file.name = st->text(2);
        k.file.size = static_cast<std::uint64_t>(st->int64(3));
        k.file.type = st->text(4);
        k.file.ref = st->text(5);
        k.file.key = st->text(6);
        k.file.sha256 = st->text(7);
        k.sent_at = st->int64(8);
        k.keeping = keep_state(st->opt_int64(9), st->int64(10));
        k.deleted = st->int64(11) != 0;
        k.keep_failed_reason = st->opt_text(12);
        k.keep_next_at = st->opt_int64(13);
        k.keep_fail_count = static_cast<std::uint32_t>(count);
        out.push_back(std::move(k));
    }
    return out;
}

// Success means the file is recorded as kept, not that its text can be searched: a failed indexing
// is written to keep_failed_reason and the call still succeeds.
Result<void> Store::mark_file_kept(std::string_view room, std::string_view file_ref,
                                   std::int64_t kept_at) {
    // Resets the gone flag and the failure fields along with setting the time, so an old failure
    // does not outlive the keeping. It has to run before the indexing reason is written, since it
    // nulls that same column.
    if (auto r = conn_.run(std::string("UPDATE message_files SET kept_at = ?3, gone = 0,"
                                       " keep_failed_reason = NULL, keep_next_at = NULL,"
                                       " keep_fail_count = 0") +
                               room_rows,
                           room, file_ref, kept_at);
        !r)
        return std::unexpected(StoreError(r.error()));
    auto indexed = index_kept_text(room, file_ref);
    if (indexed)
        return {};
    // The fixed beginning lets a reader tell this reason from a failure to keep the file at all;
    // kept_at stays set and the fail count stays 0.
    std::string reason = std::string(kept_not_searchable) + ": " + indexed.error().message();
    if (auto r =
            conn_.run(std::string("UPDATE message_files SET keep_failed_reason = ?3") + room_rows,
                      room, file_ref, reason);
        !r)
        return std::unexpected(StoreError(r.error()));
    return {};
}

// Leaves gone and the failure fields as they are, so a row with gone set reads as Gone after this.
// The links are deleted last because they are the way to the search rows' rowids.
Result<void> Store::clear_file_kept(std::string_view room, std::string_view file_ref) {
    if (auto r = conn_.run(std::string("UPDATE message_files SET kept_at = NULL") + room_rows, room,
                           file_ref);
        !r)
        return std::unexpected(StoreError(r.error()));
    // The rowids are collected first, and the inner block ends the statement before the deletes
    // begin, so no open read of search_files runs alongside them.
    std::vector<std::int64_t> rowids;
    {
        auto st = conn_.prepare(std::string("SELECT search_rowid FROM search_files") + room_links);
        if (!st)
            return std::unexpected(StoreError(st.error()));
        if (auto b = st->bind_all(room, file_ref); !b)
            return std::unexpected(StoreError(b.error()));
        for (;;) {
            auto row = st->step();
            if (!row)
                return std::unexpected(StoreError(row.error()));
            if (!*row)
                break;
            rowids.push_back(st->int64(0));
        }
    }
    for (auto id : rowids)
        if (auto r = conn_.run("DELETE FROM search WHERE rowid = ?1", id); !r)
            return std::unexpected(StoreError(r.error()));
    if (auto r = conn_.run(std::string("DELETE FROM search_files") + room_links, room, file_ref);
        !r)
        return std::unexpected(StoreError(r.error()));
    return {};
}

// Empty both when the room has no row for the reference and when the row is neither kept nor gone;
// a state that is returned is Kept or Gone.
Result<std::optional<KeepState>> Store::file_kept(std::string_view room,
                                                  std::string_view file_ref) {
    auto st = conn_.prepare(std::string("SELECT kept_at, gone FROM message_files") + room_rows +
                            " ORDER BY rowid LIMIT 1");
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (auto b = st->bind_all(room, file_ref); !b)
        return std::unexpected(StoreError(b.error()));
    auto row = st->step();
    if (!row)
        return std::unexpected(StoreError(row.error()));
    if (!*row)
        return std::optional<KeepState>{};
    auto state = keep_state(st->opt_int64(0), st->int64(1));
    if (state.kind == KeepState::Kind::None)
        return std::optional<KeepState>{};
    return std::optional<KeepState>{state};
}

// Does not touch kept_at, so a file that is still kept goes on reading as Kept until
// clear_file_kept nulls the time.
Result<void> Store::mark_file_gone(std::string_view room, std::string_view file_ref) {
    return lift(
        conn_.run(std::string("UPDATE message_files SET gone = 1") + room_rows, room, file_ref));
}

Result<std::optional<KeepFailure>> Store::file_keep_failure(std::string_view room,
                                                            std::string_view file_ref) {
    auto st = conn_.prepare(std::string("SELECT keep_failed_reason, keep_fail_count"
                                        " FROM message_files") +
                            room_rows + " ORDER BY rowid LIMIT 1");
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (auto b = st->bind_all(room, file_ref); !b)
        return std::unexpected(StoreError(b.error()));
    auto row = st->step();
    if (!row)
        return std::unexpected(StoreError(row.error()));
    // A null reason means no failure is on record, whatever the count says.
    if (!*row || st->is_null(0))
        return std::optional<KeepFailure>{};
    std::int64_t count = st->int64(1);
    // Where file_keeping fails on a count out of range, this reads it as 0, so the reason still
    // reaches the caller.
    if (count < 0 || count > std::numeric_limits<std::uint32_t>::max())
        count = 0;
    return std::optional<KeepFailure>{KeepFailure{st->text(0), static_cast<std::uint32_t>(count)}};
}

Result<void> Store::record_file_ask(std::string_view room, std::string_view file_ref,
                                    std::int64_t asked_at) {
    // With OR REPLACE, a row that conflicts under the table's unique constraints gives way to the
    // new one instead of failing the insert.
    return lift(
        conn_.run("INSERT OR REPLACE INTO file_asks (room, file_ref, asked_at) VALUES (?1, ?2, ?3)",
                  room, file_ref, asked_at));
}

Result<void> Store::clear_file_ask(std::string_view room, std::string_view file_ref) {
    return lift(
        conn_.run("DELETE FROM file_asks WHERE room = ?1 AND file_ref = ?2", room, file_ref));
}

Result<std::optional<std::int64_t>> Store::file_ask_at(std::string_view room,
                                                       std::string_view file_ref) {
    return lift(conn_.query_int("SELECT asked_at FROM file_asks WHERE room = ?1 AND file_ref = ?2",
                                room, file_ref));
}

Result<std::vector<std::pair<std::string, std::string>>> Store::asked_file_refs() {
    // There is no ORDER BY, so callers cannot rely on the order of the pairs.
    auto st = conn_.prepare("SELECT room, file_ref FROM file_asks");
    if (!st)
        return std::unexpected(StoreError(st.error()));
    std::vector<std::pair<std::string, std::string>> out;
    for (;;) {
        auto row = st->step();
        if (!row)
            return std::unexpected(StoreError(row.error()));
        if (!*row)
            break;
        out.emplace_back(st->text(0), st->text(1));
    }
    return out;
}

} // namespace store
