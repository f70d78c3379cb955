// The tables that the store's search and file keeping read, made only where the store has none
// yet. Shared by the tests and the benchmarks.
#pragma once

namespace message_rows {

// The script is meant to be run whole, and `IF NOT EXISTS` leaves a table that is already there
// with its old columns, so a column added here does not reach an existing store. A `CHECK` passes
// on NULL, so `review` may be NULL or one of its three words, while `delivery` becomes 'sent' when
// an insert leaves it out. In `search` only `body` is matched; the `UNINDEXED` columns are just
// stored beside it. The tokenizer folds case and drops accents, so a search for "cafe" finds
// "Café". `search_files` holds at most one row for a file within one message.
inline constexpr const char *tables_sql = R"(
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
)";

} // namespace message_rows
