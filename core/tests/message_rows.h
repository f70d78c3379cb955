// Rows of rooms, messages and their files written with plain SQL, for tests of the store's
// search and file keeping. The tables are made here only where the store has none yet.
#pragma once

#include "core/src/db.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace message_rows {

// Creates whichever tables the helpers below insert into are not there yet, so it has to run
// before them on a bare connection. IF NOT EXISTS goes by name alone: a table the store already
// made keeps its own columns and constraints, and the definitions here are then skipped. The
// helpers name their columns and leave the rest to defaults.
inline void ensure_tables(db::Connection &c) {
    auto r = c.exec(R"(
CREATE TABLE IF NOT EXISTS rooms (id TEXT PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS messages (id TEXT PRIMARY KEY, room TEXT NOT NULL REFERENCES rooms(id),
  author TEXT NOT NULL, author_kind TEXT NOT NULL CHECK (author_kind IN ('person','agent')),
  sent_at INTEGER NOT NULL, text TEXT NOT NULL,
  review TEXT CHECK (review IN ('reviewed','edited','automatic')),
  delivery TEXT NOT NULL DEFAULT 'sent' CHECK (delivery IN ('waiting','sent','failed')),
  reply_to TEXT, first_text TEXT, deleted INTEGER NOT NULL DEFAULT 0,
  needs_newer INTEGER NOT NULL DEFAULT 0, arrived INTEGER,
  hidden_suspicious INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS attachments (message_id TEXT NOT NULL REFERENCES messages(id),
  name TEXT NOT NULL, text TEXT);
CREATE TABLE IF NOT EXISTS message_files (message_id TEXT NOT NULL REFERENCES messages(id),
  name TEXT NOT NULL, size INTEGER NOT NULL, mime TEXT NOT NULL, file_ref TEXT NOT NULL,
  key TEXT NOT NULL, sha256 TEXT NOT NULL, kept_at INTEGER, gone INTEGER NOT NULL DEFAULT 0,
  keep_failed_reason TEXT, keep_next_at INTEGER, keep_fail_count INTEGER NOT NULL DEFAULT 0);
CREATE VIRTUAL TABLE IF NOT EXISTS search USING fts5(body, message_id UNINDEXED, room UNINDEXED,
  author UNINDEXED, sent_at UNINDEXED, file UNINDEXED,
  tokenize = 'unicode61 remove_diacritics 2');
CREATE TABLE IF NOT EXISTS search_files (file_ref TEXT NOT NULL, message_id TEXT NOT NULL,
  search_rowid INTEGER NOT NULL, PRIMARY KEY (file_ref, message_id));
CREATE TABLE IF NOT EXISTS unaccepted_devices (identity TEXT PRIMARY KEY, person TEXT NOT NULL,
  account_key BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS file_asks (room TEXT NOT NULL, file_ref TEXT NOT NULL,
  asked_at INTEGER NOT NULL, PRIMARY KEY (room, file_ref));
)");
    // A failed ASSERT returns from this helper only. The calling test carries on unless it checks
    // for a fatal failure itself.
    ASSERT_TRUE(r) << r.error().text;
}

// Binds ?1 twice, so the room's name equals its id. A second call with the same id fails on the
// primary key. Messages refer to rooms, so the room comes first.
inline void add_room(db::Connection &c, const std::string &id) {
    auto r = c.run("INSERT INTO rooms (id, name) VALUES (?1, ?1)", id);
    ASSERT_TRUE(r) << r.error().text;
}

// A message with its text row in the index, as the message writer leaves it.
inline void add_message(db::Connection &c, const std::string &id, const std::string &room,
                        const std::string &author, std::int64_t sent_at, const std::string &text,
                        bool hidden = false) {
    auto r = c.run("INSERT INTO messages (id, room, author, author_kind, sent_at, text,"
                   " hidden_suspicious) VALUES (?1, ?2, ?3, 'person', ?4, ?5, ?6)",
                   id, room, author, sent_at, text, hidden ? 1 : 0);
    ASSERT_TRUE(r) << r.error().text;
    // The NULL in file marks this row as the message's own text; add_attachment puts the
    // attachment's name there. A hidden message is indexed like the others, so leaving it out is
    // up to the query.
    r = c.run("INSERT INTO search (body, message_id, room, author, sent_at, file)"
              " VALUES (?1, ?2, ?3, ?4, ?5, NULL)",
              text, id, room, author, sent_at);
    ASSERT_TRUE(r) << r.error().text;
}

inline void add_attachment(db::Connection &c, const std::string &message_id,
                           const std::string &name, const std::string &text) {
    auto r = c.run("INSERT INTO attachments (message_id, name, text) VALUES (?1, ?2, ?3)",
                   message_id, name, text);
    ASSERT_TRUE(r) << r.error().text;
    // Room, author and time are copied from the message's row, so add_message must have run. For
    // an unknown id the SELECT yields nothing and the insert succeeds without adding an index row.
    r = c.run("INSERT INTO search (body, message_id, room, author, sent_at, file)"
              " SELECT ?1, id, room, author, sent_at, ?2 FROM messages WHERE id = ?3",
              text, name, message_id);
    ASSERT_TRUE(r) << r.error().text;
}

// Writes no search row, unlike add_attachment. With the tables made above, the file starts with
// kept_at NULL, gone 0 and no failed tries.
inline void add_file(db::Connection &c, const std::string &message_id, const std::string &name,
                     const std::string &mime, std::int64_t size, const std::string &file_ref,
                     const std::string &key, const std::string &sha256) {
    auto r = c.run("INSERT INTO message_files (message_id, name, size, mime, file_ref, key, sha256)"
                   " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                   message_id, name, size, mime, file_ref, key, sha256);
    ASSERT_TRUE(r) << r.error().text;
}

// The person is the part of the identity before the first slash: "ana/phone" gives "ana", and an
// identity without a slash is taken whole. The one-byte blob only satisfies NOT NULL. The author's
// messages are not touched, and their hidden_suspicious stays as it was.
inline void hide_author(db::Connection &c, const std::string &identity) {
    auto r = c.run("INSERT INTO unaccepted_devices (identity, person, account_key)"
                   " VALUES (?1, ?2, x'00')",
                   identity, identity.substr(0, identity.find('/')));
    ASSERT_TRUE(r) << r.error().text;
}

} // namespace message_rows
