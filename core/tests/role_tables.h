// The tables that rooms and roles read, made only where the store has none yet. Shared by the
// tests and the benchmarks.
#pragma once

namespace role_tables {

// `CHECK (id = 1)` on a primary key limits `own_identity` and `account_key` to one row each: a
// second insert with id 1 breaks the key, and one with id 2 breaks the check. Tables whose primary
// key is `room` hold one row per room, so a newer state must replace the old row, whereas
// `role_records` is keyed by room and `n` and can hold a whole series. Only `outbox` and
// `room_trust` reference `rooms`, so with foreign keys enforced their room must be inserted first.
// `rooms` has the same columns as in the message tables, so the two scripts can run in either
// order.
inline constexpr const char *tables_sql = R"(
CREATE TABLE IF NOT EXISTS own_identity (id INTEGER PRIMARY KEY CHECK (id = 1),
  identity TEXT NOT NULL, signature_key BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS account_key (id INTEGER PRIMARY KEY CHECK (id = 1),
  key_pair BLOB NOT NULL, public BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS person_keys (person TEXT PRIMARY KEY, account_key BLOB NOT NULL,
  first_seen INTEGER NOT NULL, nickname TEXT);
CREATE TABLE IF NOT EXISTS rooms (id TEXT PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS room_names (room TEXT PRIMARY KEY, name TEXT NOT NULL,
  description TEXT);
CREATE TABLE IF NOT EXISTS deleted_rooms (room TEXT PRIMARY KEY, at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS left_rooms (room TEXT PRIMARY KEY, at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS private_starts (room TEXT PRIMARY KEY, person TEXT NOT NULL,
  at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS room_removals (room TEXT NOT NULL, identity TEXT NOT NULL,
  PRIMARY KEY (room, identity));
CREATE TABLE IF NOT EXISTS outbox (local_id TEXT PRIMARY KEY,
  room TEXT NOT NULL REFERENCES rooms(id),
  kind TEXT NOT NULL CHECK (kind IN ('message','change')), bytes BLOB NOT NULL, welcome BLOB,
  created_at INTEGER NOT NULL, accepted_seq INTEGER, content BLOB, failed_reason TEXT,
  failed_at INTEGER, added TEXT, waiting_until INTEGER);
CREATE TABLE IF NOT EXISTS room_trust (room TEXT PRIMARY KEY REFERENCES rooms(id),
  confirmed INTEGER NOT NULL, added_by TEXT);
CREATE TABLE IF NOT EXISTS room_roles (room TEXT PRIMARY KEY, owner TEXT NOT NULL,
  admins TEXT NOT NULL, at_seq INTEGER NOT NULL, private TEXT, no_agents TEXT,
  agent_ceiling INTEGER, suspicious_off INTEGER, agent_files TEXT,
  member_gen INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS role_records (room TEXT NOT NULL, n INTEGER NOT NULL,
  record TEXT NOT NULL, sig TEXT NOT NULL, PRIMARY KEY (room, n));
CREATE TABLE IF NOT EXISTS role_failed (room TEXT PRIMARY KEY, n INTEGER NOT NULL,
  at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS role_confirm (room TEXT PRIMARY KEY, n INTEGER NOT NULL,
  hash TEXT NOT NULL, at INTEGER NOT NULL, owner TEXT, admins TEXT, keys TEXT);
CREATE TABLE IF NOT EXISTS role_trusted (room TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS role_good (room TEXT PRIMARY KEY, n INTEGER NOT NULL,
  hash TEXT NOT NULL, member_gen INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS room_member_gen (room TEXT PRIMARY KEY, gen INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS member_gen (room TEXT NOT NULL, person TEXT NOT NULL,
  gen INTEGER NOT NULL, PRIMARY KEY (room, person));
CREATE TABLE IF NOT EXISTS role_holders_failed (room TEXT PRIMARY KEY, at INTEGER NOT NULL);
)";

} // namespace role_tables
