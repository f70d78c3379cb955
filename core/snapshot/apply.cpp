/*
 * Writes the records of a history snapshot into the store, one call of apply_record each, which
 * picks the writer by the record's type. MessageIds remembers which messages this import inserted
 * or took over, and the writers of files, attachments and mentions ask it before they add
 * anything. MessageIds::start must therefore run before the first message is inserted, and a
 * message's record must come before the records that hang on it. apply_message also collects the
 * messages without a hidden flag; recompute_missing_hidden goes through them once their
 * attachments and files are stored, because it screens those too.
 */
#include "core/snapshot/apply.h"

#include "core/records/agent.h"
#include "core/snapshot/reader.h"
#include "core/snapshot/snapshot.h"
#include "core/store/keys.h"
#include "core/store/people.h"
#include "core/store/profile.h"
#include "core/store/profiles.h"
#include "core/store/roles.h"

#include <limits>
#include <vector>

namespace snapshot {

using store::Result;
using store::StoreError;

namespace {

Result<void> run(db::Connection &conn, std::string_view sql, const auto &...args) {
    if (auto r = conn.run(sql, args...); !r)
        return store::db_failure(r.error());
    return {};
}

// A query that yields no row or NULL counts as false; only a database error is a failure.
Result<bool> exists(db::Connection &conn, std::string_view sql, const auto &...args) {
    auto n = conn.query_int(sql, args...);
    if (!n)
        return store::db_failure(n.error());
    return n->value_or(0) != 0;
}

// Whether this import inserted the message; a failure of the look-up is returned.
Result<bool> ours(MessageIds &ids, std::string_view message) {
    auto seen = ids.seen(message);
    if (!seen)
        return store::failure_of(seen);
    return *seen == MessageIds::Seen::added;
}

Result<void> apply_pin(db::Connection &conn, const PinRecord &r) {
    // The view points into the record's own string, which outlives the call below.
    std::optional<std::string_view> nick;
    if (r.nickname)
        nick = *r.nickname;
    return rooms::pin_person_key_in(conn, r.person, r.key, nick, r.first_seen);
}

Result<void> apply_key_change(db::Connection &conn, const KeyChangeRecord &r) {
    // A change that was not accepted goes to the plain writer, and its taken_back value is not
    // passed on.
    if (!r.accepted)
        return store::record_key_change_in(conn, r.person, r.old_key, r.new_key, r.first_seen);
    return store::record_accepted_key_change_in(conn, r.person, r.old_key, r.new_key, r.first_seen,
                                                r.taken_back);
}

// Adds what the store lacks of a room. A room already there keeps its name and its sync state, but
// can still gain a row in room_names if it had none. Without a name in the record, the id serves
// as the name in rooms, and room_names gets nothing.
Result<void> apply_room(db::Connection &conn, const RoomRecord &r, Counts &counts) {
    if (auto w = run(conn, "INSERT OR IGNORE INTO rooms (id, name) VALUES (?1, ?2)", r.id,
                     r.name.value_or(r.id));
        !w)
        return w;
    // Read this before the next statement runs: the insert into room_names would replace the count
    // of changed rows.
    bool added = conn.changes() > 0;
    if (r.name)
        if (auto w = run(conn, "INSERT OR IGNORE INTO room_names (room, name) VALUES (?1, ?2)",
                         r.id, *r.name);
            !w)
            return w;
    // Only a room new to this store gets a fresh sync row, starting at 0 and marked for rejoining,
    // and only such a room is counted.
    if (added) {
        if (auto w = run(conn,
                         "INSERT OR IGNORE INTO room_sync (room, next_seq, must_rejoin) "
                         "VALUES (?1, 0, 1)",
                         r.id);
            !w)
            return w;
        ++counts.rooms;
    }
    return {};
}

// Removes a stored message and what hangs on it, so that its record is written anew.
Result<void> apply_remove_message(db::Connection &conn, const std::string &room,
                                  const std::string &id) {
    for (std::string_view sql : {"DELETE FROM attachments WHERE message_id = ?1",
                                 "DELETE FROM message_files WHERE message_id = ?1",
                                 "DELETE FROM reactions WHERE message_id = ?1"})
        if (auto w = run(conn, sql, id); !w)
            return w;
    if (auto w = store::delete_mentions(conn, room, id); !w)
        return w;
    if (auto w = store::delete_search_rows(conn, id); !w)
        return w;
    // The message row goes last, after the rows that refer to it by id.
    return run(conn, "DELETE FROM messages WHERE id = ?1 AND room = ?2", id, room);
}

// A message ends in one of three ways: it is listed and left alone, kept as stored while its
// dependent rows are completed, or inserted, after removal of the old row when it is replaced. In
// the last two it is reported to `ids` as added, which lets the file, attachment and mention
// records after it be written.
Result<void> apply_message(db::Connection &conn, const MessageRecord &r, Counts &counts,
                           MissingHidden &missing, MessageIds &ids, bool replace_present) {
    const auto &m = r.message;
    auto stored_room = conn.query_text("SELECT room FROM messages WHERE id = ?1", m.id);
    if (!stored_room)
        return store::db_failure(stored_room.error());
    // An id stored under another room is never replaced, even with replace_present; it falls into
    // the branch below and is only listed.
    const bool replacing = *stored_room && replace_present && **stored_room == m.room;
    if (*stored_room && !replacing)
        return ids.list(m.id);
    if (replacing) {
        // As stored: only what hangs on it may be missing (added after the message).
        auto stored = store::message_in(conn, m.room, m.id);
        if (!stored)
            return store::failure_of(stored);
        if (*stored) {
            store::Message same = m;
            // The stored failure reason is copied over before comparing, so a difference in that
            // field alone does not cause a rewrite.
            same.failed_reason = (*stored)->failed_reason;
            if (**stored == same) {
                // Its reactions follow the record in full: one taken back since goes.
                if (auto w = run(conn, "DELETE FROM reactions WHERE message_id = ?1", m.id); !w)
                    return w;
                auto rowid = conn.query_int("SELECT rowid FROM messages WHERE id = ?1", m.id);
                if (!rowid)
                    return store::db_failure(rowid.error());
                // The row was not inserted now, but calling it added opens it to the records that
                // follow; those skip files and attachments already there. The message is neither
                // counted nor collected for screening, so its hidden flag stays as stored.
                return ids.added(m.id, rowid->value_or(0));
            }
        }
        if (auto w = apply_remove_message(conn, m.room, m.id); !w)
            return w;
    }
    auto rowid = store::insert_new_message(conn, m);
    if (!rowid)
        return store::failure_of(rowid);
    if (auto w = ids.added(m.id, *rowid); !w)
        return w;
    if (!r.flag_given)
        missing.insert(m.id);
    // A replaced message was in the store before, so it does not count as new.
    if (!replacing)
        ++counts.messages;
    return {};
}

// Does nothing, without an error, for a message that this import did not add, so files of messages
// left alone stay untouched. Within an added message the reference decides what is a duplicate: a
// second record with the same `ref` is skipped even if its name differs.
Result<void> apply_file(db::Connection &conn, const FileRecord &r, MessageIds &ids) {
    auto mine = ours(ids, r.message);
    if (!mine || !*mine)
        return mine ? Result<void>{} : store::failure_of(mine);
    auto there = exists(
        conn, "SELECT EXISTS(SELECT 1 FROM message_files WHERE message_id = ?1 AND file_ref = ?2)",
        r.message, r.ref);
    if (!there || *there)
        return there ? Result<void>{} : store::failure_of(there);
    return run(conn,
               "INSERT INTO message_files (message_id, name, size, mime, file_ref, key, sha256) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
               r.message, r.name, r.size, r.type, r.ref, r.key, r.sha256);
}

// Follows the same pattern as apply_file, but here the name identifies the attachment, so a second
// one of the same name on a message is skipped whatever its text.
Result<void> apply_attachment(db::Connection &conn, const AttachmentRecord &r, MessageIds &ids) {
    auto mine = ours(ids, r.message);
    if (!mine || !*mine)
        return mine ? Result<void>{} : store::failure_of(mine);
    auto there =
        exists(conn, "SELECT EXISTS(SELECT 1 FROM attachments WHERE message_id = ?1 AND name = ?2)",
               r.message, r.name);
    if (!there || *there)
        return there ? Result<void>{} : store::failure_of(there);
    // The attachment record carries only the message id; room, author and time come from the
    // stored message row.
    auto meta = message_meta(conn, r.message);
    if (!meta)
        return store::failure_of(meta);
    const auto &[room, author, sent_at] = *meta;
    return store::insert_attachment(conn, r.message, room, author, sent_at, r.name, r.text);
}

Result<void> apply_mention(db::Connection &conn, const MentionRecord &r, MessageIds &ids) {
    auto mine = ours(ids, r.message);
    if (!mine || !*mine)
        return mine ? Result<void>{} : store::failure_of(mine);
    // Checked after ownership, so an unreadable agent on a message that is skipped does not stop
    // the import.
    if (!r.agent)
        return store::failure_of(r.agent);
    return run(conn,
               "INSERT OR IGNORE INTO mentions (message_id, idx, person, agent_id) "
               "VALUES (?1, ?2, ?3, ?4)",
               r.message, r.idx, r.person, *r.agent);
}

Result<void> apply_profile(db::Connection &conn, const ProfileRecord &r) {
    auto now = now_ms();
    if (!now)
        return store::failure_of(now);
    auto applied = profile::apply_snapshot_record(conn, r.room, r.person, r.record, r.sig, *now);
    if (!applied)
        return store::failure_of(applied);
    return {};
}

// Row ids this close to the largest are no longer handed out in order.
constexpr std::int64_t ordered_rowids_below =
    std::numeric_limits<std::int64_t>::max() - (1LL << 40);

} // namespace

// A new record type counts as not needing the account key pair first unless it is added to this
// list.
bool after_account_key(const Record &record) {
    return std::holds_alternative<PinRecord>(record) ||
           std::holds_alternative<KeyChangeRecord>(record) ||
           std::holds_alternative<UnacceptedRecord>(record) ||
           std::holds_alternative<ProfileRecord>(record);
}

Result<MessageIds> MessageIds::start(db::Connection &conn) {
    auto top = conn.query_int("SELECT max(rowid) FROM messages");
    if (!top)
        return store::db_failure(top.error());
    // On an empty table max() gives NULL and the mark becomes 0, which is below the first row id,
    // 1.
    std::int64_t mark = top->value_or(0);
    // Past this the engine picks new row ids at random: every inserted id is written down.
    if (mark >= ordered_rowids_below)
        mark = std::numeric_limits<std::int64_t>::max();
    return MessageIds(conn, mark);
}

void MessageIds::remember(std::string_view id, Seen seen) {
    last_id_.assign(id);
    last_seen_ = seen;
}

// Answers from the last id if it is the same, then from the row id, and reads the staging table
// only when neither settles it. With a mark of 40, a message at row 57 is added without a further
// query; one at row 12 is added, listed or not_yet depending on its staging row. A message that is
// not stored is looked up there as well.
Result<MessageIds::Seen> MessageIds::seen(std::string_view id) {
    // An empty last_id_ means that nothing is remembered, so an empty id must not match it.
    if (!last_id_.empty() && id == last_id_)
        return last_seen_;
    auto rowid = conn_->query_int("SELECT rowid FROM messages WHERE id = ?1", id);
    if (!rowid)
        return store::db_failure(rowid.error());
    Seen seen = Seen::added;
    if (!*rowid || **rowid <= mark_) {
        auto added = conn_->query_int("SELECT added FROM snapshot_message_ids WHERE id = ?1", id);
        if (!added)
            return store::db_failure(added.error());
        // No staging row means not named yet; otherwise 1 means added and 0 means listed.
        seen = !*added ? Seen::not_yet : **added ? Seen::added : Seen::listed;
    }
    remember(id, seen);
    return seen;
}

Result<void> MessageIds::list(std::string_view id) {
    // The remembered answer may be not_yet from an earlier seen() and would now be stale; clearing
    // it makes the next call look again.
    if (id == last_id_)
        last_id_.clear();
    // IGNORE keeps an existing row, so an id already written down as added is not lowered to
    // listed by a repeated record.
    return run(*conn_, "INSERT OR IGNORE INTO snapshot_message_ids (id, added) VALUES (?1, 0)", id);
}

Result<void> MessageIds::added(std::string_view id, std::int64_t rowid) {
    // This covers a stored message taken over as it is, and a replaced one whose new row reuses an
    // id at or below the mark, which can happen when the removed row was the highest. REPLACE
    // lifts an earlier listed entry to added.
    if (rowid <= mark_)
        if (auto w =
                run(*conn_,
                    "INSERT OR REPLACE INTO snapshot_message_ids (id, added) VALUES (?1, 1)", id);
            !w)
            return w;
    remember(id, Seen::added);
    return {};
}

Result<std::tuple<std::string, std::string, std::int64_t>> message_meta(db::Connection &conn,
                                                                        std::string_view id) {
    auto row = conn.row(
        "SELECT room, author, sent_at FROM messages WHERE id = ?1",
        [](db::Statement &s) {
            return std::tuple{s.text(0), s.text(1), s.int64(2)};
        },
        id);
    if (!row)
        return store::db_failure(row.error());
    if (!*row)
        return std::unexpected(StoreError::db("a snapshot record names message " + std::string(id) +
                                              ", which the snapshot does not hold"));
    return std::move(**row);
}

Result<void> apply_record(db::Connection &conn, const Record &record, Counts &counts,
                          MissingHidden &missing, MessageIds &ids, bool replace_present) {
    // std::visit needs an operator for every alternative of Record, so a new record type does not
    // compile until it is handled here.
    struct Apply {
        db::Connection &conn;
        Counts &counts;
        MissingHidden &missing;
        MessageIds &ids;
        bool replace_present;
        Result<void> operator()(const PinRecord &r) { return apply_pin(conn, r); }
        Result<void> operator()(const KeyChangeRecord &r) { return apply_key_change(conn, r); }
        Result<void> operator()(const UnacceptedRecord &r) {
            return store::mark_unaccepted_device_in(conn, r.identity, r.person, r.key);
        }
        Result<void> operator()(const RoomRecord &r) { return apply_room(conn, r, counts); }
        Result<void> operator()(const MessageRecord &r) {
            return apply_message(conn, r, counts, missing, ids, replace_present);
        }
        Result<void> operator()(const FileRecord &r) { return apply_file(conn, r, ids); }
        Result<void> operator()(const AttachmentRecord &r) {
            return apply_attachment(conn, r, ids);
        }
        // Unlike files, attachments and mentions, reactions do not ask `ids`, so they are also
        // merged into messages the store already had.
        Result<void> operator()(const ReactionRecord &r) {
            return run(conn,
                       "INSERT OR IGNORE INTO reactions (message_id, person, emoji) "
                       "VALUES (?1, ?2, ?3)",
                       r.message, r.person, r.emoji);
        }
        Result<void> operator()(const MentionRecord &r) { return apply_mention(conn, r, ids); }
        Result<void> operator()(const ProfileRecord &r) { return apply_profile(conn, r); }
        Result<void> operator()(const SeenRecord &r) {
            return run(conn,
                       "INSERT OR IGNORE INTO seen (room, person, message_id) VALUES (?1, ?2, ?3)",
                       r.room, r.person, r.message);
        }
        Result<void> operator()(const DraftRecord &r) {
            return run(conn, "INSERT OR IGNORE INTO drafts (room, text) VALUES (?1, ?2)", r.room,
                       r.text);
        }
        // The account key pair is imported before the records, never here.
        Result<void> operator()(const AccountKeyRecord &) { return {}; }
    };
    return std::visit(Apply{conn, counts, missing, ids, replace_present}, record);
}

Result<void> recompute_missing_hidden(db::Connection &conn, const MissingHidden &missing,
                                      const store::IncomingCheck &screen) {
    for (const auto &id : missing) {
        auto row = conn.row(
            "SELECT room, author, text FROM messages WHERE id = ?1",
            [](db::Statement &s) {
                return std::tuple{s.text(0), s.text(1), s.text(2)};
            },
            id);
        if (!row)
            return store::db_failure(row.error());
        // A message no longer stored is passed over, not treated as an error.
        if (!*row)
            continue;
        auto &[room, author, body] = **row;
        auto roles = store::roles_in(conn, room);
        if (!roles)
            return store::failure_of(roles);
        // The `!*roles` test must come first, since the others read through it. Nothing is
        // screened without stored roles, without an owner, or when the room does not turn
        // suspicious messages off.
        if (!*roles || (*roles)->roles.owner.empty() || !(*roles)->roles.suspicious_off)
            continue;
        // Tested only once a message really needs screening, so an import whose rooms do not
        // screen works with an empty check.
        if (!screen)
            return std::unexpected(
                StoreError::db("room " + room + " screens posts, but no check was given"));
        // Gathers the texts to be screened together: the author's name if known, the message text,
        // each attachment's name and text, then the file names. A post "hi" by Ann with attachment
        // a.txt holding "x" and file b.png gives Ann, hi, a.txt, x, b.png.
        std::vector<std::string> parts;
        auto name = store::person_name_in(conn, room, rooms::person_of(author));
        if (!name)
            return store::failure_of(name);
        if (*name)
            parts.push_back(std::move(**name));
        parts.push_back(std::move(body));
        auto attachments = conn.rows(
            "SELECT name, text FROM attachments WHERE message_id = ?1 ORDER BY rowid",
            [](db::Statement &s) {
                return std::pair{s.text(0), s.opt_text(1)};
            },
            id);
        if (!attachments)
            return store::db_failure(attachments.error());
        for (auto &[n, t] : *attachments) {
            parts.push_back(std::move(n));
            // An attachment stored without text contributes its name alone.
            if (t)
                parts.push_back(std::move(*t));
        }
        auto names = conn.rows(
            "SELECT name FROM message_files WHERE message_id = ?1 ORDER BY rowid",
            [](db::Statement &s) { return s.text(0); }, id);
        if (!names)
            return store::db_failure(names.error());
        for (auto &n : *names)
            parts.push_back(std::move(n));
        // This only ever sets the flag; when nothing is found, the value written at insertion
        // stays.
        if (screen(parts))
            if (auto w = run(conn, "UPDATE messages SET hidden_suspicious = 1 WHERE id = ?1", id);
                !w)
                return w;
    }
    return {};
}

} // namespace snapshot
