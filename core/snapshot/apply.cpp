#include "core/snapshot/apply.h"

#include "core/records/agent.h"
#include "core/records/quoted.h"
#include "core/snapshot/reader.h"
#include "core/snapshot/snapshot.h"
#include "core/store/keys.h"
#include "core/store/people.h"
#include "core/store/profile.h"
#include "core/store/profiles.h"
#include "core/store/roles.h"

#include <vector>

namespace snapshot {

using store::Result;
using store::StoreError;

namespace {

std::unexpected<StoreError> db_fail(const db::Error &e) {
    return std::unexpected(StoreError(e));
}

template <class T> std::unexpected<StoreError> failed(const Result<T> &r) {
    return std::unexpected(r.error());
}

// Fields of a validated record; validation has read each of them already.
std::string text(const json::Ordered &r, std::string_view key) {
    return required_str(r, key).value_or(std::string());
}

Result<void> run(db::Connection &conn, std::string_view sql, const auto &...args) {
    if (auto r = conn.run(sql, args...); !r)
        return db_fail(r.error());
    return {};
}

Result<bool> exists(db::Connection &conn, std::string_view sql, const auto &...args) {
    auto n = conn.query_int(sql, args...);
    if (!n)
        return db_fail(n.error());
    return n->value_or(0) != 0;
}

Result<void> apply_pin(db::Connection &conn, const json::Ordered &r) {
    auto key = key_hex_from(r, "accountKey");
    if (!key)
        return failed(key);
    auto nickname = optional_str(r, "nickname");
    if (!nickname)
        return failed(nickname);
    auto at = required_i64(r, "firstSeen");
    if (!at)
        return failed(at);
    std::optional<std::string_view> nick;
    if (*nickname)
        nick = **nickname;
    return rooms::pin_person_key_in(conn, text(r, "person"), *key, nick, *at);
}

Result<void> apply_key_change(db::Connection &conn, const json::Ordered &r) {
    auto old_key = key_hex_from(r, "oldKey");
    if (!old_key)
        return failed(old_key);
    auto new_key = key_hex_from(r, "newKey");
    if (!new_key)
        return failed(new_key);
    auto at = required_i64(r, "firstSeen");
    if (!at)
        return failed(at);
    auto flags = key_change_flags(r);
    if (!flags)
        return failed(flags);
    auto person = text(r, "person");
    if (!flags->first)
        return store::record_key_change_in(conn, person, *old_key, *new_key, *at);
    return store::record_accepted_key_change_in(conn, person, *old_key, *new_key, *at,
                                                flags->second);
}

Result<void> apply_room(db::Connection &conn, const json::Ordered &r, Counts &counts) {
    auto id = text(r, "id");
    auto name = optional_str(r, "name");
    if (!name)
        return failed(name);
    if (auto w = run(conn, "INSERT OR IGNORE INTO rooms (id, name) VALUES (?1, ?2)", id,
                     name->value_or(id));
        !w)
        return w;
    bool added = conn.changes() > 0;
    if (*name)
        if (auto w = run(conn, "INSERT OR IGNORE INTO room_names (room, name) VALUES (?1, ?2)", id,
                         **name);
            !w)
            return w;
    if (added) {
        if (auto w = run(conn,
                         "INSERT OR IGNORE INTO room_sync (room, next_seq, must_rejoin) "
                         "VALUES (?1, 0, 1)",
                         id);
            !w)
            return w;
        ++counts.rooms;
    }
    return {};
}

Result<void> apply_message(db::Connection &conn, const json::Ordered &r, Counts &counts,
                           MissingHidden &missing) {
    auto m = message_from(r);
    if (!m)
        return failed(m);
    auto there = exists(conn, "SELECT EXISTS(SELECT 1 FROM messages WHERE id = ?1)", m->id);
    if (!there)
        return failed(there);
    if (*there)
        return {};
    if (auto w = store::insert_message(conn, *m, {}); !w)
        return w;
    if (auto w = run(conn, "INSERT OR IGNORE INTO snapshot_added (id) VALUES (?1)", m->id); !w)
        return w;
    auto flag = r.find("hiddenSuspicious");
    if (flag == r.end() || !flag->is_boolean())
        missing.insert(m->id);
    ++counts.messages;
    return {};
}

Result<void> apply_file(db::Connection &conn, const json::Ordered &r) {
    auto message = text(r, "message");
    auto ours = added_here(conn, message);
    if (!ours || !*ours)
        return ours ? Result<void>{} : failed(ours);
    auto ref = text(r, "ref");
    auto there = exists(
        conn, "SELECT EXISTS(SELECT 1 FROM message_files WHERE message_id = ?1 AND file_ref = ?2)",
        message, ref);
    if (!there || *there)
        return there ? Result<void>{} : failed(there);
    auto size = required_i64(r, "size");
    if (!size)
        return failed(size);
    return run(conn,
               "INSERT INTO message_files (message_id, name, size, mime, file_ref, key, sha256) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
               message, text(r, "name"), *size, text(r, "type"), ref, text(r, "key"),
               text(r, "sha256"));
}

Result<void> apply_attachment(db::Connection &conn, const json::Ordered &r) {
    auto message = text(r, "message");
    auto ours = added_here(conn, message);
    if (!ours || !*ours)
        return ours ? Result<void>{} : failed(ours);
    auto name = text(r, "name");
    auto there =
        exists(conn, "SELECT EXISTS(SELECT 1 FROM attachments WHERE message_id = ?1 AND name = ?2)",
               message, name);
    if (!there || *there)
        return there ? Result<void>{} : failed(there);
    auto body = optional_str(r, "text");
    if (!body)
        return failed(body);
    auto meta = message_meta(conn, message);
    if (!meta)
        return failed(meta);
    const auto &[room, author, sent_at] = *meta;
    return store::insert_attachment(conn, message, room, author, sent_at, name, *body);
}

Result<void> apply_mention(db::Connection &conn, const json::Ordered &r) {
    auto message = text(r, "message");
    auto ours = added_here(conn, message);
    if (!ours || !*ours)
        return ours ? Result<void>{} : failed(ours);
    auto idx = required_i64(r, "idx");
    if (!idx)
        return failed(idx);
    auto agent = optional_str(r, "agent");
    if (!agent)
        return failed(agent);
    return run(conn,
               "INSERT OR IGNORE INTO mentions (message_id, idx, person, agent_id) "
               "VALUES (?1, ?2, ?3, ?4)",
               message, *idx, text(r, "person"), *agent);
}

Result<void> apply_profile(db::Connection &conn, const json::Ordered &r) {
    auto now = now_ms();
    if (!now)
        return failed(now);
    auto applied = profile::apply_snapshot_record(conn, text(r, "room"), text(r, "person"),
                                                  text(r, "record"), text(r, "sig"), *now);
    if (!applied)
        return failed(applied);
    return {};
}

} // namespace

Result<bool> added_here(db::Connection &conn, std::string_view id) {
    return exists(conn, "SELECT EXISTS(SELECT 1 FROM snapshot_added WHERE id = ?1)", id);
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
        return db_fail(row.error());
    if (!*row)
        return std::unexpected(StoreError::db("a snapshot record names message " + std::string(id) +
                                              ", which the snapshot does not hold"));
    return std::move(**row);
}

Result<void> apply_record(db::Connection &conn, const json::Ordered &record, Counts &counts,
                          MissingHidden &missing) {
    auto type = text(record, "t");
    if (type == "pin")
        return apply_pin(conn, record);
    if (type == "keyChange")
        return apply_key_change(conn, record);
    if (type == "unaccepted") {
        auto key = key_hex_from(record, "accountKey");
        if (!key)
            return failed(key);
        return store::mark_unaccepted_device_in(conn, text(record, "identity"),
                                                text(record, "person"), *key);
    }
    if (type == "room")
        return apply_room(conn, record, counts);
    if (type == "message")
        return apply_message(conn, record, counts, missing);
    if (type == "file")
        return apply_file(conn, record);
    if (type == "attachment")
        return apply_attachment(conn, record);
    if (type == "reaction")
        return run(
            conn, "INSERT OR IGNORE INTO reactions (message_id, person, emoji) VALUES (?1, ?2, ?3)",
            text(record, "message"), text(record, "person"), text(record, "emoji"));
    if (type == "mention")
        return apply_mention(conn, record);
    if (type == "profile")
        return apply_profile(conn, record);
    if (type == "seen")
        return run(conn,
                   "INSERT OR IGNORE INTO seen (room, person, message_id) VALUES (?1, ?2, ?3)",
                   text(record, "room"), text(record, "person"), text(record, "message"));
    if (type == "draft")
        return run(conn, "INSERT OR IGNORE INTO drafts (room, text) VALUES (?1, ?2)",
                   text(record, "room"), text(record, "text"));
    return std::unexpected(
        StoreError::db("the snapshot holds a record of an unknown type " + quoted::quote(type)));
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
            return db_fail(row.error());
        if (!*row)
            continue;
        auto &[room, author, body] = **row;
        auto roles = store::roles_in(conn, room);
        if (!roles)
            return failed(roles);
        if (!*roles || (*roles)->roles.owner.empty() || !(*roles)->roles.suspicious_off)
            continue;
        if (!screen)
            return std::unexpected(
                StoreError::db("room " + room + " screens posts, but no check was given"));
        std::vector<std::string> parts;
        auto name = store::person_name_in(conn, room, rooms::person_of(author));
        if (!name)
            return failed(name);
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
            return db_fail(attachments.error());
        for (auto &[n, t] : *attachments) {
            parts.push_back(std::move(n));
            if (t)
                parts.push_back(std::move(*t));
        }
        auto names = conn.rows(
            "SELECT name FROM message_files WHERE message_id = ?1 ORDER BY rowid",
            [](db::Statement &s) { return s.text(0); }, id);
        if (!names)
            return db_fail(names.error());
        for (auto &n : *names)
            parts.push_back(std::move(n));
        if (screen(parts))
            if (auto w = run(conn, "UPDATE messages SET hidden_suspicious = 1 WHERE id = ?1", id);
                !w)
                return w;
    }
    return {};
}

} // namespace snapshot
