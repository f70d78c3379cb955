/*
 * Runs bounded SELECTs over messages and their files and turns the rows into structs. The row
 * reads go through prepared, which binds the values, and for_each_row, which steps the statement
 * and hands each row to a converter; a failure in either stops the read and is returned, so no
 * partial list leaves. The two file reads share one column list and one converter, tied together
 * by column position. message_window first finds the place of its window, then reads one or both
 * sides with a row to spare, and last fetches files and mentions for the messages it kept.
 */
#include "core/store/windows.h"

#include <algorithm>
#include <limits>

namespace store {

namespace {

// The arguments follow the SQL's numbering, the first for ?1, and the statement comes back bound
// and not yet stepped.
template <class... A>
Result<db::Statement> prepared(db::Connection &conn, std::string_view sql, const A &...args) {
    auto st = conn.prepare(sql);
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (auto r = st->bind_all(args...); !r)
        return std::unexpected(StoreError(r.error()));
    return std::move(*st);
}

// Steps through the rows, handing each to `each`; its first failure ends the walk.
template <class F> Result<void> for_each_row(db::Statement &st, F &&each) {
    for (;;) {
        auto row = st.step();
        if (!row)
            return std::unexpected(StoreError(row.error()));
        if (!*row)
            return {};
        // `each` gets the statement itself, standing on the current row, so it must take what it
        // needs before the next step.
        if (Result<void> r = each(st); !r)
            return r;
    }
}

// The fourteen values of message_from_row; an unaccepted device's texts read as empty.
constexpr std::string_view message_query =
    "SELECT m.id, m.room, m.author, m.author_kind, m.sent_at, "
    "CASE WHEN u.identity IS NULL THEN m.text ELSE '' END, m.review, m.reply_to, "
    "CASE WHEN u.identity IS NULL THEN m.first_text END, m.deleted, m.needs_newer, "
    "m.hidden_suspicious, m.delivery, o.failed_reason "
    "FROM messages m "
    "LEFT JOIN outbox o ON o.local_id = m.id AND o.kind = 'message' AND o.room = m.room "
    "LEFT JOIN unaccepted_devices u ON u.identity = m.author ";

// A kept_at wins over the gone mark: kept_at 5 with gone 1 is kept(5). With neither, the default
// state is returned.
KeepState keep_state(const std::optional<std::int64_t> &kept_at, std::int64_t gone) {
    if (kept_at)
        return KeepState::kept(*kept_at);
    if (gone != 0)
        return KeepState::gone();
    return {};
}

} // namespace

namespace {

// The fifteen columns both file reads select, in this order.
constexpr std::string_view file_row_columns =
    "SELECT m.room, m.id, f.name, f.size, f.mime, f.file_ref, f.key, f.sha256,"
    " m.sent_at, f.kept_at, f.gone, m.deleted, f.keep_failed_reason,"
    " f.keep_next_at, f.keep_fail_count";

Result<FileKeeping> file_row_from(db::Statement &row) {
    std::int64_t count = row.int64(14);
    // The range is tested before the cast below, which would otherwise wrap silently: 4294967296
    // would become 0 failures.
    if (count < 0 || count > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(StoreError::db("the keep fail count " + std::to_string(count) +
                                              " of " + row.text(2) + " does not fit 32 bits"));
    FileKeeping k;
    k.room = row.text(0);
    k.message_id = row.text(1);
    k.file.name = row.text(2);
    k.file.size = static_cast<std::uint64_t>(row.int64(3));
    k.file.type = row.text(4);
    k.file.ref = row.text(5);
    k.file.key = row.text(6);
    k.file.sha256 = row.text(7);
    k.sent_at = row.int64(8);
    k.keeping = keep_state(row.opt_int64(9), row.int64(10));
    k.deleted = row.int64(11) != 0;
    k.keep_failed_reason = row.opt_text(12);
    k.keep_next_at = row.opt_int64(13);
    k.keep_fail_count = static_cast<std::uint32_t>(count);
    return k;
}

} // namespace

// A pause ends at its own moment: with now 1000, a keep_next_at of 1000 is included and 1001 is
// left out, while a null means no pause. One unreadable row fails the whole read.
Result<std::vector<FileKeeping>> keep_candidates(Store &store, std::int64_t now) {
    // The files drive the walk (CROSS JOIN keeps that order) through the partial index
    // message_files_unkept, whose terms are the first two.
    auto st = prepared(store.conn(),
                       std::string(file_row_columns) +
                           " FROM message_files f CROSS JOIN messages m ON m.id = f.message_id"
                           " WHERE f.kept_at IS NULL AND f.gone = 0 AND m.deleted = 0"
                           " AND (f.keep_next_at IS NULL OR f.keep_next_at <= ?1)"
                           " ORDER BY m.room, m.sent_at, f.rowid",
                       now);
    if (!st)
        return std::unexpected(st.error());
    std::vector<FileKeeping> out;
    auto walked = for_each_row(*st, [&](db::Statement &row) -> Result<void> {
        auto k = file_row_from(row);
        if (!k)
            return std::unexpected(k.error());
        out.push_back(std::move(*k));
        return {};
    });
    if (!walked)
        return std::unexpected(walked.error());
    return out;
}

// LIMIT 1 lets the walk call its lambda at most once, and `out` stays empty when no row matches.
// Files of deleted messages count here, since m.deleted is selected but not filtered on.
Result<std::optional<FileKeeping>> first_file_row(Store &store, std::string_view room,
                                                  std::string_view file_ref) {
    // Found through the index of file references; a reference has few rows.
    auto st = prepared(store.conn(),
                       std::string(file_row_columns) +
                           " FROM message_files f JOIN messages m ON m.id = f.message_id"
                           " WHERE f.file_ref = ?2 AND m.room = ?1"
                           " ORDER BY m.sent_at, f.rowid LIMIT 1",
                       room, file_ref);
    if (!st)
        return std::unexpected(st.error());
    std::optional<FileKeeping> out;
    auto walked = for_each_row(*st, [&](db::Statement &row) -> Result<void> {
        auto k = file_row_from(row);
        if (!k)
            return std::unexpected(k.error());
        out = std::move(*k);
        return {};
    });
    if (!walked)
        return std::unexpected(walked.error());
    return out;
}

Result<WindowParts> message_window(Store &store, std::string_view room,
                                   const MessageWindow &window) {
    db::Connection &conn = store.conn();
    // Lives until the function returns, so it spans the look-up of the place, the side reads and
    // the file and mention reads.
    auto batch = conn.batch_reads();
    using Kind = MessageWindow::Kind;
    // A copy, because a place that is not found turns From and Around into Newest below;
    // everything after that must test `kind`, not window.kind.
    Kind kind = window.kind;
    std::int64_t at = 0;
    if (kind != Kind::Newest) {
        // The room is part of the condition, so an id that exists only in another room counts as
        // not found. Deleted messages are not filtered out, which lets them mark a place.
        auto found = lift(conn.query_int("SELECT sent_at FROM messages WHERE id = ?1 AND room = ?2",
                                         window.message_id, room));
        if (!found)
            return std::unexpected(found.error());
        if (*found)
            at = **found;
        else if (kind == Kind::Before)
            return std::unexpected(
                StoreError::refused("the message " + window.message_id + " is not in this room"));
        else
            kind = Kind::Newest;
    }
    // The cap is applied while the count is still unsigned, so a huge count cannot turn negative
    // in the cast. A count of 50 gives 51 here and 50 for `n` below; 5,000,000 is read as
    // 1,000,000.
    const std::int64_t limit =
        static_cast<std::int64_t>(std::min<std::size_t>(window.count, 1'000'000)) + 1;
    // Up to `n` + 1 messages on one side of the place (older ones newest first), the one more
    // telling whether the side goes on.
    auto side = [&](bool older, bool inclusive, std::int64_t n,
                    std::vector<Message> &out) -> Result<bool> {
        std::string sql = std::string(message_query) + "WHERE m.room = ?1 AND m.deleted = 0";
        // Newest has no place, so ?2 and ?3 are bound below but absent from the text; the limit
        // keeps the number ?4 in every form of the query.
        if (kind != Kind::Newest)
            sql += older       ? " AND (m.sent_at, m.id) < (?2, ?3)"
                   : inclusive ? " AND (m.sent_at, m.id) >= (?2, ?3)"
                               : " AND (m.sent_at, m.id) > (?2, ?3)";
        sql += older ? " ORDER BY m.sent_at DESC, m.id DESC LIMIT ?4"
                     : " ORDER BY m.sent_at, m.id LIMIT ?4";
        auto st = prepared(conn, sql, room, at, window.message_id, n + 1);
        if (!st)
            return std::unexpected(st.error());
        auto walked = for_each_row(*st, [&](db::Statement &row) -> Result<void> {
            auto m = message_from_row(row);
            if (!m)
                return std::unexpected(m.error());
            out.push_back(std::move(*m));
            return {};
        });
        if (!walked)
            return std::unexpected(walked.error());
        // `out` must come in empty, since its size is held against `n`. With n 2 and three rows
        // found, the third, farthest from the place, is dropped and `more` is true.
        const bool more = static_cast<std::int64_t>(out.size()) > n;
        if (more)
            out.pop_back();
        return more;
    };
    // Whether any message lies on the other side of the place.
    auto any = [&](bool older) -> Result<bool> {
        std::vector<Message> one;
        // With n 0 one row is asked for and dropped again, so only the flag is of use. The newer
        // side includes the place itself, the older side does not.
        auto more = side(older, !older, 0, one);
        if (!more)
            return std::unexpected(more.error());
        return *more;
    };
    WindowParts out;
    if (kind != Kind::Newest)
        out.place_at = at;
    std::vector<Message> before, after;
    const std::int64_t n = limit - 1;
    switch (kind) {
    case Kind::Newest: {
        // `newer` stays false, as this window ends at the room's last message.
        auto more = side(true, false, n, before);
        if (!more)
            return std::unexpected(more.error());
        out.older = *more;
        break;
    }
    case Kind::Before: {
        auto more = side(true, false, n, before);
        if (!more)
            return std::unexpected(more.error());
        out.older = *more;
        // The place is not in this window, so it counts as newer itself, unless it is deleted.
        auto newer = any(false);
        if (!newer)
            return std::unexpected(newer.error());
        out.newer = *newer;
        break;
    }
    case Kind::From: {
        auto more = side(false, true, n, after);
        if (!more)
            return std::unexpected(more.error());
        out.newer = *more;
        // The place belongs to this window, so only messages strictly before it count.
        auto older = any(true);
        if (!older)
            return std::unexpected(older.error());
        out.older = *older;
        break;
    }
    case Kind::Around: {
        // A count of 5 gives up to 2 before and 3 from the place on; a count of 1 gives 0 and 1. A
        // side that comes up short is not made up for by the other.
        auto older = side(true, false, n / 2, before);
        if (!older)
            return std::unexpected(older.error());
        out.older = *older;
        auto newer = side(false, true, n - n / 2, after);
        if (!newer)
            return std::unexpected(newer.error());
        out.newer = *newer;
        break;
    }
    }
    // The older side was read newest first to get the rows nearest the place; turning it round
    // puts it in room order, ahead of `after`.
    std::reverse(before.begin(), before.end());
    out.messages.reserve(before.size() + after.size());
    for (auto *part : {&before, &after})
        for (auto &m : *part) {
            MessageParts p;
            auto files = store.files(room, m.id);
            if (!files)
                return std::unexpected(files.error());
            p.files = std::move(*files);
            auto mentioned = store.mentions(room, m.id);
            if (!mentioned)
                return std::unexpected(mentioned.error());
            p.mentions = std::move(*mentioned);
            // Moved last, because the files and mentions above are looked up by m.id.
            p.message = std::move(m);
            out.messages.push_back(std::move(p));
        }
    return out;
}

} // namespace store
