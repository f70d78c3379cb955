/*
 * Writes messages with their search rows, attachments, files and mentions, and reads them back by
 * room, by arrival and by what may be shown. The free writers open no transaction; they make
 * several changes in a row, so a caller that needs all or nothing has to hold one. Most reads
 * build on message_query and end in read_message, which depends on the order of its columns. A new
 * message is indexed for search as it is inserted, while its arrival number comes separately from
 * mark_arrived. The checks for unaccepted devices sit in the queries, so a new read has to bring
 * them along.
 */
#include "core/store/messages.h"

#include "core/records/agent.h"
#include "core/records/quoted.h"
#include "core/store/shown_messages.h"
#include "core/store/store.h"

#include <algorithm>
#include <limits>

namespace store {

namespace {

// Arguments are bound in the order given, the first to ?1. The statement comes back unstepped, and
// errors are already StoreErrors that callers can hand on.
template <class... A>
Result<db::Statement> prepared(db::Connection &conn, std::string_view sql, const A &...args) {
    auto st = conn.prepare(sql);
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (auto r = st->bind_all(args...); !r)
        return std::unexpected(StoreError(r.error()));
    return std::move(*st);
}

template <class... A>
Result<void> run(db::Connection &conn, std::string_view sql, const A &...args) {
    return lift(conn.run(sql, args...));
}

template <class... A>
Result<std::optional<std::int64_t>> query_int(db::Connection &conn, std::string_view sql,
                                              const A &...args) {
    return lift(conn.query_int(sql, args...));
}

// Steps through the rows, handing each to `each`; its first failure ends the walk.
template <class F> Result<void> for_each_row(db::Statement &st, F &&each) {
    for (;;) {
        auto row = st.step();
        if (!row)
            return std::unexpected(StoreError(row.error()));
        if (!*row)
            return {};
        if (Result<void> r = each(st); !r)
            return r;
    }
}

// The message query: the fourteen values of message_from_row, then `arrived`. Texts of an
// unaccepted device's messages read as empty; the stored row keeps them.
constexpr std::string_view message_query =
    "SELECT m.id, m.room, m.author, m.author_kind, m.sent_at, "
    "CASE WHEN u.identity IS NULL THEN m.text ELSE '' END, m.review, m.reply_to, "
    "CASE WHEN u.identity IS NULL THEN m.first_text END, m.deleted, m.needs_newer, "
    "m.hidden_suspicious, m.delivery, o.failed_reason, m.arrived "
    "FROM messages m "
    "LEFT JOIN outbox o ON o.local_id = m.id AND o.kind = 'message' AND o.room = m.room "
    "LEFT JOIN unaccepted_devices u ON u.identity = m.author ";

// True when the author of message m is an unaccepted device.
constexpr std::string_view unaccepted_author =
    "EXISTS (SELECT 1 FROM unaccepted_devices u WHERE u.identity = m.author)";

std::string_view author_kind_text(AuthorKind k) {
    return k == AuthorKind::Agent ? "agent" : "person";
}

// A message without a review is stored as NULL. That is not the same as "automatic":
// agent_posts_in_a_row counts the latter and passes over NULL.
std::optional<std::string_view> review_text(const std::optional<Review> &r) {
    if (!r)
        return std::nullopt;
    switch (*r) {
    case Review::Reviewed:
        return "reviewed";
    case Review::Edited:
        return "edited";
    case Review::Automatic:
        return "automatic";
    }
    return std::nullopt;
}

StoreError not_in_room(std::string_view message_id, std::string_view room) {
    return StoreError::refused(std::string(message_id) + " is not a message in room " +
                               std::string(room));
}

// Looks for the id and the room together, so a message that exists in another room counts as not
// found.
Result<bool> in_room(db::Connection &conn, std::string_view room, std::string_view message_id) {
    auto found =
        query_int(conn, "SELECT 1 FROM messages WHERE id = ?1 AND room = ?2", message_id, room);
    if (!found)
        return std::unexpected(found.error());
    return found->has_value();
}

// The guard that the attachment, file, mention and arrival writers run before their first write,
// so a wrong room or id is refused with nothing changed.
Result<void> require_in_room(db::Connection &conn, std::string_view room,
                             std::string_view message_id) {
    auto found = in_room(conn, room, message_id);
    if (!found)
        return std::unexpected(found.error());
    if (!*found)
        return std::unexpected(not_in_room(message_id, room));
    return {};
}

// Does not check that the message is in the room; insert_message has just written it, and
// insert_attachment checks first.
Result<void> write_attachment(db::Connection &conn, std::string_view message_id,
                              std::string_view room, std::string_view author, std::int64_t sent_at,
                              std::string_view name, const std::optional<std::string> &text) {
    if (auto r = run(conn, "INSERT INTO attachments (message_id, name, text) VALUES (?1, ?2, ?3)",
                     message_id, name, text);
        !r)
        return r;
    // An attachment without text is recorded by name alone and gets no search row, so a search
    // does not find it.
    if (!text)
        return {};
    // The name goes into the search row's `file` column. That marks the row as an attachment's,
    // and set_search_text leaves such rows alone.
    auto indexed =
        index_message_text(conn, message_id, room, author, sent_at, *text, std::string(name));
    if (!indexed)
        return std::unexpected(indexed.error());
    return {};
}

// The row ids of every search row of the message, through both kinds of link.
Result<std::vector<std::int64_t>> search_rowids(db::Connection &conn, std::string_view message_id) {
    auto st = prepared(conn,
                       "SELECT search_rowid FROM search_rows WHERE message_id = ?1 UNION ALL "
                       "SELECT search_rowid FROM search_files WHERE message_id = ?1",
                       message_id);
    if (!st)
        return std::unexpected(st.error());
    // The ids are gathered completely before they are returned, so callers change the search rows
    // only after this walk has ended.
    std::vector<std::int64_t> out;
    auto walked = for_each_row(*st, [&](db::Statement &row) -> Result<void> {
        out.push_back(row.int64(0));
        return {};
    });
    if (!walked)
        return std::unexpected(walked.error());
    return out;
}

Result<std::optional<std::string>> own_identity(db::Connection &conn) {
    return lift(conn.query_text("SELECT identity FROM own_identity WHERE id = 1"));
}

// A file or mention with the place of its message: ordered as the room's messages are (by
// sent_at, then id as bytes), then by `seq` within one message.
template <class T> struct Placed {
    std::int64_t sent_at = 0;
    std::string message_id;
    // The row id for a file and the stored index for a mention.
    std::int64_t seq = 0;
    T part;
};

// Has to agree with the ORDER BY of each_message_into. The merge in each_message_with_parts only
// moves forward, so one part sorted into the wrong place would hold back the parts behind it.
template <class T> void sort_placed(std::vector<Placed<T>> &parts) {
    std::sort(parts.begin(), parts.end(), [](const Placed<T> &a, const Placed<T> &b) {
        if (a.sent_at != b.sent_at)
            return a.sent_at < b.sent_at;
        if (const int c = a.message_id.compare(b.message_id); c != 0)
            return c < 0;
        return a.seq < b.seq;
    });
}

// Reads every message of the room, in order, into `m` and hands it to `each`; the strings
// `each` leaves in `m` lend their memory to the next row's.
template <class F>
Result<void> each_message_into(db::Connection &conn, std::string_view room, Message &m, F &&each) {
    auto st = prepared(
        conn, std::string(message_query) + "WHERE m.room = ?1 ORDER BY m.sent_at, m.id", room);
    if (!st)
        return std::unexpected(st.error());
    return for_each_row(*st, [&](db::Statement &row) -> Result<void> {
        if (auto r = read_message(row, m); !r)
            return r;
        each(m);
        return {};
    });
}

// Hands every message of the room, in order, to `each`.
template <class F>
Result<void> each_message_of(db::Connection &conn, std::string_view room, F &&each) {
    // One Message serves all the rows. `each` may move its strings away, because read_message
    // assigns them anew for the next row.
    Message m;
    return each_message_into(conn, room, m, [&](Message &read) { each(std::move(read)); });
}

Result<std::vector<std::pair<std::int64_t, Message>>> numbered(db::Statement &st) {
    std::vector<std::pair<std::int64_t, Message>> out;
    auto walked = for_each_row(st, [&](db::Statement &row) -> Result<void> {
        auto m = message_from_row(row);
        if (!m)
            return std::unexpected(m.error());
        // Column 14 is `arrived`, right behind the fourteen values 0 to 13 that message_from_row
        // reads, so the statement has to be built on message_query.
        out.emplace_back(row.int64(14), std::move(*m));
        return {};
    });
    if (!walked)
        return std::unexpected(walked.error());
    return out;
}

// The statement's messages in row order, without their arrival numbers.
Result<std::vector<Message>> messages_of(db::Statement &st) {
    auto found = numbered(st);
    if (!found)
        return std::unexpected(found.error());
    std::vector<Message> out;
    out.reserve(found->size());
    for (auto &[arrived, m] : *found)
        out.push_back(std::move(m));
    return out;
}

// The statement's first message, if any.
Result<std::optional<Message>> first_message_of(db::Statement &st) {
    // Reads every row before it takes the first, so callers narrow their query to one message, by
    // its id or with LIMIT 1.
    auto found = numbered(st);
    if (!found)
        return std::unexpected(found.error());
    if (found->empty())
        return std::optional<Message>{};
    return std::optional<Message>(std::move(found->front().second));
}

} // namespace

// ---- Delivery ----

Result<Delivery> Delivery::parse(std::string_view text) {
    // The comparison is exact, so "Sent" is an error just like an unknown word. A stored value is
    // not silently replaced by a default.
    if (text == "waiting")
        return Delivery(Waiting);
    if (text == "sent")
        return Delivery(Sent);
    if (text == "failed")
        return Delivery(Failed);
    return std::unexpected(StoreError::db("a message's delivery is " + quoted::quote(text) +
                                          ", not waiting, sent or failed"));
}

// These words have to stay the ones parse accepts: insert_new_message stores them and read_message
// parses them back.
std::string_view Delivery::text() const {
    switch (value_) {
    case Waiting:
        return "waiting";
    case Sent:
        return "sent";
    case Failed:
        return "failed";
    }
    return "sent";
}

// ---- writers ----

Result<void> insert_message(db::Connection &conn, const Message &m,
                            const std::vector<Attachment> &attachments) {
    // The id is looked up in the whole store, not just in the message's room, because an id may
    // belong to one room only. The two refusals differ so that a repeat can be told from a clash
    // with another room.
    auto stored = lift(conn.query_text("SELECT room FROM messages WHERE id = ?1", m.id));
    if (!stored)
        return std::unexpected(stored.error());
    if (*stored) {
        if (**stored == m.room)
            return std::unexpected(StoreError::refused(m.id + " is already a message in room " +
                                                       m.room + "; it was not stored again"));
        return std::unexpected(StoreError::refused(
            m.id + " is already the id of a message in another room; it was not stored"));
    }
    if (auto r = insert_new_message(conn, m); !r)
        return std::unexpected(r.error());
    // Runs after the message row is in. When one attachment fails, the rows before it are already
    // written, and only the caller's transaction can take them back.
    for (const auto &a : attachments)
        if (auto r = write_attachment(conn, m.id, m.room, m.author, m.sent_at, a.name, a.text); !r)
            return r;
    return {};
}

// Does not look for an existing message with the id; insert_message does that first. It returns
// the row id of the message, not that of its search row, and sets no arrival number.
Result<std::int64_t> insert_new_message(db::Connection &conn, const Message &m) {
    if (auto r = run(conn,
                     "INSERT INTO messages (id, room, author, author_kind, sent_at, text, review, "
                     "reply_to, first_text, deleted, needs_newer, hidden_suspicious, delivery) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                     m.id, m.room, m.author, author_kind_text(m.author_kind), m.sent_at, m.text,
                     review_text(m.review), m.reply_to, m.first_text, m.deleted, m.needs_newer,
                     m.hidden_suspicious, m.delivery.text());
        !r)
        return std::unexpected(r.error());
    // Taken before the text is indexed, because the inserts made there replace the connection's
    // last row id.
    const std::int64_t rowid = conn.last_insert_rowid();
    // An empty text gets its search row too. set_search_text only updates rows that exist, so
    // without this row a text set later would not be found.
    if (auto r = index_message_text(conn, m.id, m.room, m.author, m.sent_at, m.text, std::nullopt);
        !r)
        return std::unexpected(r.error());
    return rowid;
}

Result<std::int64_t> index_message_text(db::Connection &conn, std::string_view message_id,
                                        std::string_view room, std::string_view author,
                                        std::int64_t sent_at, std::string_view body,
                                        const std::optional<std::string> &file) {
    if (auto r = run(conn,
                     "INSERT INTO search (body, message_id, room, author, sent_at, file) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                     body, message_id, room, author, sent_at, file);
        !r)
        return std::unexpected(r.error());
    // Kept before the link row below is inserted, since that insert moves the last row id on. The
    // link and the return value both need the id of the search row.
    const std::int64_t rowid = conn.last_insert_rowid();
    // The link is how delete_search_rows and set_search_text get from a message to its search
    // rows; a search row without one would be missed by both.
    if (auto r = run(conn, "INSERT INTO search_rows (search_rowid, message_id) VALUES (?1, ?2)",
                     rowid, message_id);
        !r)
        return std::unexpected(r.error());
    return rowid;
}

// The row ids come from the link tables, so the search rows have to go first and the links last.
// Dropping the links first would leave search rows that no message leads to. A message without
// search rows passes through with nothing deleted.
Result<void> delete_search_rows(db::Connection &conn, std::string_view message_id) {
    auto rowids = search_rowids(conn, message_id);
    if (!rowids)
        return std::unexpected(rowids.error());
    for (auto rowid : *rowids)
        if (auto r = run(conn, "DELETE FROM search WHERE rowid = ?1", rowid); !r)
            return r;
    if (auto r = run(conn, "DELETE FROM search_rows WHERE message_id = ?1", message_id); !r)
        return r;
    return run(conn, "DELETE FROM search_files WHERE message_id = ?1", message_id);
}

Result<void> set_search_text(db::Connection &conn, std::string_view message_id,
                             std::string_view text) {
    auto rowids = search_rowids(conn, message_id);
    if (!rowids)
        return std::unexpected(rowids.error());
    // The ids include those of attachments, and `file IS NULL` picks out the message's own text.
    // For a message with one text attachment the loop runs over both rows and changes the body of
    // one. Without that condition the attachment's text would be overwritten with the message's.
    for (auto rowid : *rowids)
        if (auto r = run(conn, "UPDATE search SET body = ?1 WHERE rowid = ?2 AND file IS NULL",
                         text, rowid);
            !r)
            return r;
    return {};
}

// The checked way in for an attachment added to a message that is already stored. Room, author and
// time are copied into the search row, so they should be those of the message.
Result<void> insert_attachment(db::Connection &conn, std::string_view message_id,
                               std::string_view room, std::string_view author, std::int64_t sent_at,
                               std::string_view name, const std::optional<std::string> &text) {
    if (auto r = require_in_room(conn, room, message_id); !r)
        return r;
    return write_attachment(conn, message_id, room, author, sent_at, name, text);
}

Result<void> insert_files(db::Connection &conn, std::string_view room, std::string_view message_id,
                          const std::vector<message::FileRef> &files) {
    if (auto r = require_in_room(conn, room, message_id); !r)
        return r;
    // The order of the list matters: files_of returns the rows by row id, which is the order of
    // insertion. SQLite's integers are signed, so the size is cast here and cast back when it is
    // read.
    for (const auto &f : files)
        if (auto r = run(conn,
                         "INSERT INTO message_files (message_id, name, size, mime, file_ref, key, "
                         "sha256) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                         message_id, f.name, static_cast<std::int64_t>(f.size), f.type, f.ref,
                         f.key, f.sha256);
            !r)
            return r;
    return {};
}

Result<void> insert_mentions(db::Connection &conn, std::string_view room,
                             std::string_view message_id,
                             const std::vector<message::Mention> &mentions) {
    if (auto r = require_in_room(conn, room, message_id); !r)
        return r;
    // The position in the list becomes `idx`, counted from 0, so the third mention is stored with
    // 2. Store::mentions sorts by this number and gives it back with each mention.
    for (std::size_t i = 0; i < mentions.size(); ++i)
        if (auto r = run(conn,
                         "INSERT INTO mentions (message_id, idx, person, agent_id) "
                         "VALUES (?1, ?2, ?3, ?4)",
                         message_id, static_cast<std::int64_t>(i), mentions[i].person,
                         mentions[i].agent);
            !r)
            return r;
    return {};
}

// Deletes only while the message row is there and belongs to the room, so it has to run before
// that row is deleted. For a message of another room it removes nothing and still succeeds, unlike
// insert_mentions, which refuses.
Result<void> delete_mentions(db::Connection &conn, std::string_view room,
                             std::string_view message_id) {
    return run(conn,
               "DELETE FROM mentions WHERE message_id = ?1 AND EXISTS "
               "(SELECT 1 FROM messages m WHERE m.id = ?1 AND m.room = ?2)",
               message_id, room);
}

// OR IGNORE drops a row that clashes with a uniqueness rule of the table, without an error. The
// mark stored first then keeps its time and author.
Result<void> add_resume_in(db::Connection &conn, std::string_view room, std::string_view id,
                           std::int64_t at, std::string_view author) {
    return run(conn, "INSERT OR IGNORE INTO resumes (room, id, at, author) VALUES (?1, ?2, ?3, ?4)",
               room, id, at, author);
}

Result<std::int64_t> mark_arrived(db::Connection &conn, std::string_view room,
                                  std::string_view message_id) {
    // Comes before the counter is touched, so a refused message uses up no number.
    if (auto r = require_in_room(conn, room, message_id); !r)
        return std::unexpected(r.error());
    auto next = query_int(conn, "SELECT next FROM arrived_counter WHERE id = 1");
    if (!next)
        return std::unexpected(next.error());
    if (!*next)
        return std::unexpected(StoreError::db("the store has no arrival counter"));
    // The message gets the value from before the increment: with the counter at 7 it is numbered 7
    // and the counter moves to 8. One counter serves all rooms, so the numbers order arrivals
    // across the whole store. Marking a message again gives it a new, higher number.
    const std::int64_t n = **next;
    if (auto r = run(conn, "UPDATE arrived_counter SET next = next + 1 WHERE id = 1"); !r)
        return std::unexpected(r.error());
    if (auto r = run(conn, "UPDATE messages SET arrived = ?1 WHERE id = ?2 AND room = ?3", n,
                     message_id, room);
        !r)
        return std::unexpected(r.error());
    return n;
}

// ---- readers ----

namespace {

// The column's text into `to`, none for NULL, reusing what `to` holds.
void assign_opt(std::optional<std::string> &to, const db::Statement &row, int col) {
    if (row.is_null(col))
        to.reset();
    else if (to)
        to->assign(row.view(col));
    else
        to.emplace(row.view(col));
}

} // namespace

// Fills `m` in place from fourteen columns starting at `first`, so a query may put columns of its
// own in front. The offsets below follow message_query: 0 is the id, 12 the delivery and 13 the
// reason of a failure. A column added in between shifts all that follow.
Result<void> read_message(const db::Statement &row, Message &m, int first) {
    const db::RowLock hold(row);
    const int c = first;
    m.id.assign(row.view(c));
    // Parsed before the other fields, since it can fail, and after the id, which the error names.
    // After a failure `m` holds the new id beside the values of the previous row and must not be
    // used.
    auto delivery = Delivery::parse(row.view(c + 12));
    if (!delivery)
        return std::unexpected(
            StoreError::db("message " + m.id + " could not be read: " + delivery.error().text()));
    m.room.assign(row.view(c + 1));
    m.author.assign(row.view(c + 2));
    // Any word but "agent" reads as a person. Unlike an unknown delivery, an unknown author kind
    // is no error.
    m.author_kind = row.view(c + 3) == "agent" ? AuthorKind::Agent : AuthorKind::Person;
    m.sent_at = row.int64(c + 4);
    m.text.assign(row.view(c + 5));
    if (row.is_null(c + 6)) {
        m.review.reset();
    } else {
        const std::string_view review = row.view(c + 6);
        // Any other word counts as automatic, in line with agent_posts_in_a_row, which counts each
        // stored review except 'reviewed' and 'edited'.
        m.review = review == "reviewed" ? Review::Reviewed
                   : review == "edited" ? Review::Edited
                                        : Review::Automatic;
    }
    assign_opt(m.reply_to, row, c + 7);
    assign_opt(m.first_text, row, c + 8);
    m.deleted = row.int64(c + 9) != 0;
    m.needs_newer = row.int64(c + 10) != 0;
    m.hidden_suspicious = row.int64(c + 11) != 0;
    m.delivery = *delivery;
    // The reason comes from the joined outbox row and is taken only for a failed message. The
    // reset matters when `m` is reused: otherwise a reason read for an earlier row would stick to
    // this one.
    if (m.delivery == Delivery::Failed)
        assign_opt(m.failed_reason, row, c + 13);
    else
        m.failed_reason.reset();
    return {};
}

Result<Message> message_from_row(const db::Statement &row, int first) {
    Message m;
    if (auto r = read_message(row, m, first); !r)
        return std::unexpected(r.error());
    return m;
}

// Selects the text as it is stored, without the blanking that message_query does for unaccepted
// devices. The row also lacks `arrived`, so it can go through message_from_row but not through
// numbered.
Result<std::optional<Message>> message_in(db::Connection &conn, std::string_view room,
                                          std::string_view message_id) {
    auto st = prepared(conn,
                       "SELECT m.id, m.room, m.author, m.author_kind, m.sent_at, m.text, m.review, "
                       "m.reply_to, m.first_text, m.deleted, m.needs_newer, m.hidden_suspicious, "
                       "m.delivery, o.failed_reason FROM messages m "
                       "LEFT JOIN outbox o ON o.local_id = m.id AND o.kind = 'message' "
                       "AND o.room = m.room WHERE m.id = ?1 AND m.room = ?2",
                       message_id, room);
    if (!st)
        return std::unexpected(st.error());
    auto row = st->step();
    if (!row)
        return std::unexpected(StoreError(row.error()));
    if (!*row)
        return std::optional<Message>{};
    auto m = message_from_row(*st);
    if (!m)
        return std::unexpected(m.error());
    return std::optional<Message>(std::move(*m));
}

// The join ties the message to the room, so an id from another room gives an empty list and no
// error.
Result<std::vector<message::FileRef>> files_of(db::Connection &conn, std::string_view room,
                                               std::string_view message_id) {
    auto st = prepared(conn,
                       "SELECT f.name, f.size, f.mime, f.file_ref, f.key, f.sha256 "
                       "FROM message_files f JOIN messages m ON m.id = f.message_id "
                       "WHERE f.message_id = ?1 AND m.room = ?2 ORDER BY f.rowid",
                       message_id, room);
    if (!st)
        return std::unexpected(st.error());
    std::vector<message::FileRef> out;
    auto walked = for_each_row(*st, [&](db::Statement &row) -> Result<void> {
        // The size is the second column but the third field of FileRef, behind the type, hence the
        // order 0, 2, 1.
        out.push_back({row.text(0), row.text(2), static_cast<std::uint64_t>(row.int64(1)),
                       row.text(3), row.text(4), row.text(5)});
        return {};
    });
    if (!walked)
        return std::unexpected(walked.error());
    return out;
}

// ---- Store reads ----

Result<std::vector<Message>> Store::messages(std::string_view room) {
    std::vector<Message> out;
    if (auto r = each_message_of(conn_, room, [&](Message &&m) { out.push_back(std::move(m)); });
        !r)
        return std::unexpected(r.error());
    return out;
}

Result<std::vector<MessageParts>> Store::messages_with_parts(std::string_view room) {
    std::vector<MessageParts> out;
    auto walked = each_message_with_parts(
        room, [&](std::size_t count) { out.reserve(count); },
        [&](MessageParts &&p) { out.push_back(std::move(p)); });
    if (!walked)
        return std::unexpected(walked.error());
    return out;
}

Result<void> Store::each_message_with_parts(std::string_view room,
                                            const std::function<void(std::size_t)> &expect,
                                            const std::function<void(MessageParts &&)> &each) {
    auto batch = conn_.batch_reads();
    // The files and mentions first, then put in the order of their messages. They are read from
    // their own tables outwards (CROSS JOIN keeps that order) and sorted here, which costs less
    // than the engine's sort, so their cost follows their number, not the room's size; the
    // messages then pick them up in one walk.
    std::vector<Placed<message::FileRef>> files;
    auto st = prepared(conn_,
                       "SELECT m.sent_at, f.message_id, f.rowid, f.name, f.size, f.mime, "
                       "f.file_ref, f.key, f.sha256 "
                       "FROM message_files f CROSS JOIN messages m ON m.id = f.message_id "
                       "WHERE m.room = ?1",
                       room);
    if (!st)
        return std::unexpected(st.error());
    auto walked = for_each_row(*st, [&](db::Statement &row) -> Result<void> {
        files.push_back(
            {row.int64(0), row.text(1), row.int64(2),
             message::FileRef{row.text(3), row.text(5), static_cast<std::uint64_t>(row.int64(4)),
                              row.text(6), row.text(7), row.text(8)}});
        return {};
    });
    if (!walked)
        return std::unexpected(walked.error());
    std::vector<Placed<std::pair<std::int64_t, message::Mention>>> mentions;
    // Mentions by an unaccepted device are left out, to match the text that message_query blanks
    // for the same authors.
    st = prepared(conn_,
                  "SELECT m.sent_at, x.message_id, x.idx, x.person, x.agent_id FROM mentions x "
                  "CROSS JOIN messages m ON m.id = x.message_id WHERE m.room = ?1 AND NOT " +
                      std::string(unaccepted_author),
                  room);
    if (!st)
        return std::unexpected(st.error());
    walked = for_each_row(*st, [&](db::Statement &row) -> Result<void> {
        // Used twice: as the place of the mention within its message for sorting, and as part of
        // the value handed to the caller.
        const std::int64_t index = row.int64(2);
        mentions.push_back({row.int64(0), row.text(1), index,
                            std::pair(index, message::Mention{row.text(3), row.opt_text(4)})});
        return {};
    });
    if (!walked)
        return std::unexpected(walked.error());
    sort_placed(files);
    sort_placed(mentions);

    auto count = query_int(conn_, "SELECT count(*) FROM messages WHERE room = ?1", room);
    if (!count)
        return std::unexpected(count.error());
    // Called once, before the first message, so that the receiver can reserve room. It is also
    // called for an empty room, with 0.
    expect(static_cast<std::size_t>(count->value_or(0)));
    // Two positions run forward through the sorted lists while the messages go by. With files f1
    // and f2 on message A, none on B and f3 on C, next_file goes from 0 to 2 at A, stays at 2 for
    // B because the file there belongs to C, and reaches 3 at C. This needs each listed part to
    // have its message in the walk, which holds as long as the queries filter by the same room.
    std::size_t next_file = 0, next_mention = 0;
    MessageParts p;
    return each_message_into(conn_, room, p.message, [&](Message &) {
        // `p` was handed away by move for the message before, which leaves its lists in an
        // unspecified state. Clearing makes them empty again before the parts of this message are
        // added.
        p.files.clear();
        p.mentions.clear();
        for (; next_file < files.size() && files[next_file].message_id == p.message.id; ++next_file)
            p.files.push_back(std::move(files[next_file].part));
        for (; next_mention < mentions.size() && mentions[next_mention].message_id == p.message.id;
             ++next_mention)
            p.mentions.push_back(std::move(mentions[next_mention].part));
        each(std::move(p));
    });
}

Result<std::vector<message::FileRef>> Store::files(std::string_view room,
                                                   std::string_view message_id) {
    return files_of(conn_, room, message_id);
}

// Each mention comes with its stored index. A message by an unaccepted device answers with an
// empty list, as does an id that is not in the room.
Result<std::vector<std::pair<std::int64_t, message::Mention>>>
Store::mentions(std::string_view room, std::string_view message_id) {
    auto st = prepared(conn_,
                       "SELECT x.idx, x.person, x.agent_id FROM mentions x "
                       "JOIN messages m ON m.id = x.message_id "
                       "WHERE x.message_id = ?1 AND m.room = ?2 AND NOT " +
                           std::string(unaccepted_author) + " ORDER BY x.idx",
                       message_id, room);
    if (!st)
        return std::unexpected(st.error());
    std::vector<std::pair<std::int64_t, message::Mention>> out;
    auto walked = for_each_row(*st, [&](db::Statement &row) -> Result<void> {
        out.emplace_back(row.int64(0), message::Mention{row.text(1), row.opt_text(2)});
        return {};
    });
    if (!walked)
        return std::unexpected(walked.error());
    return out;
}

Result<std::vector<std::pair<std::string, std::string>>>
Store::reactions(std::string_view room, std::string_view message_id) {
    auto st = prepared(conn_,
                       "SELECT r.person, r.emoji FROM reactions r "
                       "JOIN messages m ON m.id = r.message_id "
                       "WHERE r.message_id = ?1 AND m.room = ?2 ORDER BY r.person",
                       message_id, room);
    if (!st)
        return std::unexpected(st.error());
    std::vector<std::pair<std::string, std::string>> out;
    auto walked = for_each_row(*st, [&](db::Statement &row) -> Result<void> {
        out.emplace_back(row.text(0), row.text(1));
        return {};
    });
    if (!walked)
        return std::unexpected(walked.error());
    return out;
}

// Ordered by time, then by id for equal times. A mark stored without an author comes back with
// none.
Result<std::vector<ResumeMark>> Store::resumes(std::string_view room) {
    auto st =
        prepared(conn_, "SELECT id, author, at FROM resumes WHERE room = ?1 ORDER BY at, id", room);
    if (!st)
        return std::unexpected(st.error());
    std::vector<ResumeMark> out;
    auto walked = for_each_row(*st, [&](db::Statement &row) -> Result<void> {
        out.push_back({row.text(0), row.opt_text(1), row.int64(2)});
        return {};
    });
    if (!walked)
        return std::unexpected(walked.error());
    return out;
}

// Matches on the person alone, so a mention reaches each device of that person, and one that names
// an agent of that person counts as well. Without an own identity nothing can match and the answer
// is false. Mentions by unaccepted devices do not count.
Result<bool> Store::mentions_me(std::string_view room, std::string_view message_id) {
    auto identity = own_identity(conn_);
    if (!identity)
        return std::unexpected(identity.error());
    if (!*identity)
        return false;
    const std::string person(rooms::person_of(**identity));
    auto found = query_int(conn_,
                           "SELECT 1 FROM mentions x JOIN messages m ON m.id = x.message_id "
                           "WHERE x.message_id = ?1 AND m.room = ?2 AND x.person = ?3 AND NOT " +
                               std::string(unaccepted_author) + " LIMIT 1",
                           message_id, room, person);
    if (!found)
        return std::unexpected(found.error());
    return found->has_value();
}

// Made for reading on in steps: pass the last number received as the next `after`. Messages
// without an arrival number fail the comparison and never appear. Deleted ones are skipped, so the
// numbers may have gaps, while messages flagged hidden_suspicious come along with their flag set.
Result<std::vector<std::pair<std::int64_t, Message>>>
Store::messages_arrived_after(std::int64_t after, std::int64_t limit) {
    auto st = prepared(conn_,
                       std::string(message_query) +
                           "WHERE m.arrived > ?1 AND m.deleted = 0 ORDER BY m.arrived LIMIT ?2",
                       after, limit);
    if (!st)
        return std::unexpected(st.error());
    return numbered(*st);
}

// Applies the conditions of messages_arrived_after to one message, so a message that was never
// marked as arrived gives none even though it is stored.
Result<std::optional<Message>> Store::arrived_message(std::string_view room,
                                                      std::string_view message_id) {
    auto st = prepared(conn_,
                       std::string(message_query) +
                           "WHERE m.id = ?1 AND m.room = ?2 AND m.arrived IS NOT NULL "
                           "AND m.deleted = 0",
                       message_id, room);
    if (!st)
        return std::unexpected(st.error());
    return first_message_of(*st);
}

// Deleted messages count here, so the number may be one that messages_arrived_after never returns.
// It still works as a starting point for reading on.
Result<std::optional<std::int64_t>> Store::newest_arrived() {
    return query_int(conn_, "SELECT max(arrived) FROM messages");
}

// Chooses by the time of sending but answers with an arrival number, and the two orders can
// differ. If number 5 was sent at 100 and number 6 at 90, then `before` = 95 gives 6, although
// number 5 was sent later than that.
Result<std::optional<std::int64_t>> Store::newest_arrived_older_than(std::int64_t before) {
    return query_int(conn_, "SELECT max(arrived) FROM messages WHERE sent_at < ?1", before);
}

// A room without messages gives NULL, which max() passes over. Messages whose room is not listed
// in `rooms` do not count.
Result<std::optional<std::int64_t>> Store::newest_message_at() {
    // Each room's newest through the (room, sent_at) index: no scan of the whole table.
    return query_int(conn_, "SELECT max((SELECT max(sent_at) FROM messages WHERE room = rooms.id)) "
                            "FROM rooms");
}

// A message is withheld for either of two reasons: its own flag, or an author among the unaccepted
// devices. The second is looked up at each call, so the answer changes once the device leaves that
// table. An id that is not in the room gives false.
Result<bool> Store::message_is_withheld(std::string_view room, std::string_view message_id) {
    auto found = query_int(conn_,
                           "SELECT 1 FROM messages m WHERE m.id = ?1 AND m.room = ?2 AND "
                           "(m.hidden_suspicious <> 0 OR " +
                               std::string(unaccepted_author) + ")",
                           message_id, room);
    if (!found)
        return std::unexpected(found.error());
    return found->has_value();
}

// Uses the test of message_is_withheld but leaves deleted messages out, so a deleted message can
// be withheld there and still be missing here. The ids come in no fixed order.
Result<std::vector<std::string>> Store::withheld_messages(std::string_view room) {
    auto st = prepared(conn_,
                       "SELECT m.id FROM messages m WHERE m.room = ?1 AND m.deleted = 0 AND "
                       "(m.hidden_suspicious <> 0 OR " +
                           std::string(unaccepted_author) + ")",
                       room);
    if (!st)
        return std::unexpected(st.error());
    std::vector<std::string> out;
    auto walked = for_each_row(*st, [&](db::Statement &row) -> Result<void> {
        out.push_back(row.text(0));
        return {};
    });
    if (!walked)
        return std::unexpected(walked.error());
    return out;
}

// Messages of room ?1 neither deleted nor withheld (u is the unaccepted device of the author).
constexpr std::string_view shown_in_room =
    "WHERE m.room = ?1 AND m.deleted = 0 AND m.hidden_suspicious = 0 AND u.identity IS NULL ";

// None covers an unknown id, a deleted message and a withheld one alike; the caller cannot tell
// which it was.
Result<std::optional<Message>> shown_message(Store &store, std::string_view room,
                                             std::string_view message_id) {
    auto st = prepared(store.conn(),
                       std::string(message_query) + std::string(shown_in_room) + "AND m.id = ?2",
                       room, message_id);
    if (!st)
        return std::unexpected(st.error());
    return first_message_of(*st);
}

// The newest message comes first, and the id decides between equal times. readable_messages_after
// returns its messages the other way round.
Result<std::vector<Message>> newest_shown_messages(Store &store, std::string_view room,
                                                   std::int64_t limit) {
    auto st = prepared(store.conn(),
                       std::string(message_query) + std::string(shown_in_room) +
                           "ORDER BY m.sent_at DESC, m.id DESC LIMIT ?2",
                       room, limit);
    if (!st)
        return std::unexpected(st.error());
    return messages_of(*st);
}

Result<std::vector<Message>> readable_messages_after(Store &store, std::string_view room,
                                                     const std::optional<RoomPlace> &after,
                                                     std::int64_t limit) {
    const std::string readable =
        std::string(message_query) + std::string(shown_in_room) + "AND m.needs_newer = 0 ";
    // With a place, the pair comparison goes by time and then by id: after (100, "b") come (100,
    // "c") and (101, "a"), but not (100, "a"). Messages sharing a time are so neither repeated nor
    // lost between two calls. Without a place, the query walks back from the newest message,
    // because LIMIT has to cut off the old end.
    auto st = after
                  ? prepared(store.conn(),
                             readable + "AND (m.sent_at, m.id) > (?3, ?4) "
                                        "ORDER BY m.sent_at, m.id LIMIT ?2",
                             room, limit, after->at, after->id)
                  : prepared(store.conn(), readable + "ORDER BY m.sent_at DESC, m.id DESC LIMIT ?2",
                             room, limit);
    if (!st)
        return std::unexpected(st.error());
    auto out = messages_of(*st);
    // Brings the newest messages into the ascending order of the other branch. For messages sent
    // at 1, 2 and 3 with a limit of 2, the query gives 3, 2 and the caller gets 2, 3.
    if (out && !after)
        std::reverse(out->begin(), out->end());
    return out;
}

// Finds the earliest shown and readable message behind the post that answers it in one of these
// ways: it replies to the post, it was written by the person or agent in `by`, or it mentions the
// one in `mentioned`. A reply counts even when both are absent. A post that is not in the room has
// no place to start from and gives none.
Result<std::optional<Message>> first_answer(Store &store, std::string_view room,
                                            std::string_view post,
                                            const std::optional<message::Mention> &by,
                                            const std::optional<message::Mention> &mentioned) {
    auto place = query_int(store.conn(), "SELECT sent_at FROM messages WHERE room = ?1 AND id = ?2",
                           room, post);
    if (!place)
        return std::unexpected(place.error());
    if (!*place)
        return std::optional<Message>{};
    // ?4/?5: the answering person and agent; ?6/?7: the person and agent mentioned. A device's
    // identity is "person/device", an agent's "person/agent.{agent id}.{device}".
    const std::string sql =
        std::string(message_query) + std::string(shown_in_room) +
        "AND m.needs_newer = 0 AND (m.sent_at, m.id) > (?3, ?2) AND (m.reply_to = ?2"
        " OR (?4 IS NOT NULL AND ?5 IS NULL AND m.author_kind = 'person'"
        "     AND substr(m.author, 1, length(?4) + 1) = ?4 || '/'"
        "     AND substr(m.author, length(?4) + 2, 6) <> 'agent.')"
        " OR (?4 IS NOT NULL AND ?5 IS NOT NULL"
        "     AND substr(m.author, 1, length(?4) + length(?5) + 8) = ?4 || '/agent.' || ?5 || '.')"
        " OR (?6 IS NOT NULL AND EXISTS (SELECT 1 FROM mentions x WHERE x.message_id = m.id"
        "     AND x.person = ?6 AND x.agent_id IS ?7)))"
        " ORDER BY m.sent_at, m.id LIMIT 1";
    // An absent mention is bound as NULL, and the IS NOT NULL tests in the query then switch off
    // the branches that depend on it.
    const auto person_of = [](const std::optional<message::Mention> &m) {
        return m ? std::optional<std::string>(m->person) : std::nullopt;
    };
    // For `by`, a missing agent selects the branch for the person's own devices. For `mentioned`,
    // the query compares with IS, under which NULL equals NULL, so a mention of the person alone
    // does not match a mention of one of that person's agents.
    const auto agent_of = [](const std::optional<message::Mention> &m) {
        return m ? m->agent : std::nullopt;
    };
    // The author tests compare prefixes that include the separators, so "ann" does not match
    // "anna/phone". For the agent "bot" of "ann" the prefix is "ann/agent.bot.", 14 characters: 3
    // and 3 for the names and 8 for "/agent." and the last dot. That dot keeps "bot" from matching
    // "bot2".
    auto st = prepared(store.conn(), sql, room, post, **place, person_of(by), agent_of(by),
                       person_of(mentioned), agent_of(mentioned));
    if (!st)
        return std::unexpected(st.error());
    return first_message_of(*st);
}

Result<std::vector<Attachment>> Store::text_attachments(std::string_view room,
                                                        std::string_view message_id) {
    auto withheld = message_is_withheld(room, message_id);
    if (!withheld)
        return std::unexpected(withheld.error());
    // A withheld message gives an empty list, which looks the same as a message without
    // attachments.
    if (*withheld)
        return std::vector<Attachment>{};
    auto st = prepared(conn_,
                       "SELECT a.name, a.text FROM attachments a "
                       "JOIN messages m ON m.id = a.message_id "
                       "WHERE a.message_id = ?1 AND m.room = ?2 ORDER BY a.rowid",
                       message_id, room);
    if (!st)
        return std::unexpected(st.error());
    std::vector<Attachment> out;
    auto walked = for_each_row(*st, [&](db::Statement &row) -> Result<void> {
        out.push_back({row.text(0), row.opt_text(1)});
        return {};
    });
    if (!walked)
        return std::unexpected(walked.error());
    return out;
}

// Gathers the sender's name, the text, the names and texts of attachments and the names of files,
// and passes them to `check` as separate parts. A sender without a recorded name just adds no
// part. If one of the reads fails, the result is that error and not false, so a message that was
// not fully read does not pass as unsuspicious.
Result<bool> Store::message_is_suspicious(const Message &m, const IncomingCheck &check) {
    std::vector<std::string> parts;
    auto name = person_name_in(conn_, m.room, rooms::person_of(m.author));
    if (!name)
        return std::unexpected(name.error());
    if (*name)
        parts.push_back(std::move(**name));
    parts.push_back(m.text);
    auto attachments = text_attachments(m.room, m.id);
    if (!attachments)
        return std::unexpected(attachments.error());
    for (auto &a : *attachments) {
        parts.push_back(std::move(a.name));
        if (a.text)
            parts.push_back(std::move(*a.text));
    }
    auto files = files_of(conn_, m.room, m.id);
    if (!files)
        return std::unexpected(files.error());
    for (auto &f : *files)
        parts.push_back(std::move(f.name));
    return check(parts);
}

// Counts the automatic agent posts since the run was last broken, either by a person's message, by
// an agent post that was reviewed or edited, or by a resume mark. Agent posts without a review
// neither break the run nor count towards it.
Result<std::uint32_t> Store::agent_posts_in_a_row(std::string_view room) {
    // Walked from the newest message back through the (room, sent_at) index, stopping at the
    // first that ends a run: max() with these terms would read every message of the room.
    auto last_person = query_int(conn_,
                                 "SELECT sent_at FROM messages WHERE room = ?1 AND "
                                 "(author_kind <> 'agent' OR review IN ('reviewed', 'edited')) "
                                 "ORDER BY sent_at DESC LIMIT 1",
                                 room);
    if (!last_person)
        return std::unexpected(last_person.error());
    auto last_resume = query_int(conn_, "SELECT max(at) FROM resumes WHERE room = ?1", room);
    if (!last_resume)
        return std::unexpected(last_resume.error());
    // The later of the two times wins. With a person's message at 100, a resume at 150 and
    // automatic posts at 120, 160 and 170, the bound is 150 and the count 2. A post sent exactly
    // at the bound is not counted.
    std::optional<std::int64_t> bound = *last_person;
    if (*last_resume && (!bound || **last_resume > *bound))
        bound = *last_resume;
    // No bound counts every post, also one sent at the smallest time. With a bound the posts
    // after it are found through the (room, sent_at) index; "?2 IS NULL OR" would make the
    // engine scan every message of the store.
    constexpr std::string_view automatic =
        "SELECT count(*) FROM messages WHERE room = ?1 AND author_kind = 'agent' "
        "AND review IS NOT NULL AND review NOT IN ('reviewed', 'edited')";
    auto count = bound
                     ? query_int(conn_, std::string(automatic) + " AND sent_at > ?2", room, *bound)
                     : query_int(conn_, std::string(automatic), room);
    if (!count)
        return std::unexpected(count.error());
    const std::int64_t n = count->value_or(0);
    // The count is 64 bits wide and the result 32. Without this test a larger count would wrap in
    // the cast and could come out small.
    if (n < 0 || n > std::int64_t{std::numeric_limits<std::uint32_t>::max()})
        return std::unexpected(StoreError::db("room " + std::string(room) +
                                              " holds more automatic agent posts in a row than "
                                              "fit a count"));
    return static_cast<std::uint32_t>(n);
}

// Removes a post of this device that failed to be delivered, with the rows that hang on it. All
// checks come before the first delete, and a refusal changes nothing. The post has to be in the
// room, belong to this device by its author or its outbox row, and have the delivery "failed".
Result<void> Store::forget_failed_post(std::string_view room, std::string_view message_id) {
    // Takes the write lock before the checks, so no other connection can change the delivery
    // between the check and the deletes.
    auto tx = db::Transaction::immediate(conn_);
    if (!tx)
        return std::unexpected(StoreError(tx.error()));
    const std::string id(message_id);

    auto identity = own_identity(conn_);
    if (!identity)
        return std::unexpected(identity.error());
    if (!*identity)
        return std::unexpected(StoreError::refused("this device has no identity, so " + id +
                                                   " is not its post; nothing was removed"));
    std::optional<std::pair<std::string, std::string>> stored; // author, delivery
    {
        // The braces end this statement's life before the deletes start, so no read of `messages`
        // is still open while its rows are removed. The values needed later are copied into
        // `stored`.
        auto st =
            prepared(conn_, "SELECT author, delivery FROM messages WHERE id = ?1 AND room = ?2",
                     message_id, room);
        if (!st)
            return std::unexpected(st.error());
        auto row = st->step();
        if (!row)
            return std::unexpected(StoreError(row.error()));
        if (*row)
            stored.emplace(st->text(0), st->text(1));
    }
    if (!stored)
        return std::unexpected(StoreError::refused(id + " is not a message in room " +
                                                   std::string(room) + "; nothing was removed"));
    const auto &[author, delivery_text] = *stored;
    if (author != **identity) {
        // A reviewed post names its agent as the author; this device's outbox shows it sent it.
        auto queued = conn_.query_int(
            "SELECT 1 FROM outbox WHERE local_id = ?1 AND kind = 'message' AND room = ?2",
            message_id, room);
        if (!queued)
            return std::unexpected(StoreError(queued.error()));
        if (!*queued)
            return std::unexpected(
                StoreError::refused(id + " is not this device's own post; nothing was removed"));
    }
    auto delivery = Delivery::parse(delivery_text);
    if (!delivery)
        return std::unexpected(delivery.error());
    // A waiting post may still go out and a sent one has been delivered, so neither may vanish
    // from this store alone.
    if (*delivery != Delivery::Failed)
        return std::unexpected(StoreError::refused(id + " was not refused (its delivery is " +
                                                   quoted::quote(delivery_text) +
                                                   "); only a failed post can be removed"));

    // The ownership test above may rest on this row, so it can go only once the checks are done.
    if (auto r =
            run(conn_, "DELETE FROM outbox WHERE local_id = ?1 AND kind = 'message' AND room = ?2",
                message_id, room);
        !r)
        return r;
    // These tables are keyed by the message id alone. That suffices because the checks have shown
    // the id to belong to this room.
    for (std::string_view sql : {"DELETE FROM attachments WHERE message_id = ?1",
                                 "DELETE FROM message_files WHERE message_id = ?1",
                                 "DELETE FROM reactions WHERE message_id = ?1"})
        if (auto r = run(conn_, sql, message_id); !r)
            return r;
    // Has to come before the message row is deleted: delete_mentions looks that row up to confirm
    // the room and would otherwise leave the mentions behind.
    if (auto r = delete_mentions(conn_, room, message_id); !r)
        return r;
    if (auto r =
            run(conn_, "DELETE FROM seen WHERE message_id = ?1 AND room = ?2", message_id, room);
        !r)
        return r;
    // Afterwards draft_link knows nothing of the draft, rather than naming a post that is gone.
    if (auto r = run(conn_, "DELETE FROM draft_links WHERE post = ?1", message_id); !r)
        return r;

    if (auto r = delete_search_rows(conn_, message_id); !r)
        return r;
    // The message row goes last, after the steps that still look it up.
    if (auto r = run(conn_, "DELETE FROM messages WHERE id = ?1 AND room = ?2", message_id, room);
        !r)
        return r;
    return lift(tx->commit());
}

Result<std::vector<std::pair<std::string, std::uint64_t>>> Store::text_bytes_by_room() {
    // octet_length counts bytes, where length would count characters: "é" is 2 in UTF-8. The
    // coalesce calls are needed because one NULL, from a missing first text or a message without
    // attachment texts, would turn the whole sum for that message into NULL and drop its text from
    // the total. Names of attachments and files are not counted, and a room whose messages are all
    // deleted does not appear.
    auto st = prepared(
        conn_, "SELECT m.room, sum(octet_length(m.text) + coalesce(octet_length(m.first_text), 0) "
               "+ coalesce((SELECT sum(octet_length(a.text)) FROM attachments a "
               "WHERE a.message_id = m.id), 0)) FROM messages m WHERE m.deleted = 0 "
               "GROUP BY m.room");
    if (!st)
        return std::unexpected(st.error());
    std::vector<std::pair<std::string, std::uint64_t>> out;
    auto walked = for_each_row(*st, [&](db::Statement &row) -> Result<void> {
        out.emplace_back(row.text(0), static_cast<std::uint64_t>(row.int64(1)));
        return {};
    });
    if (!walked)
        return std::unexpected(walked.error());
    return out;
}

} // namespace store
