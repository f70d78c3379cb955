// Stores for the people, profile and settings tests: the tables those parts use (made only where
// the store has none yet), an identity and an account key written in their stored form.
#pragma once

#include "core/store/store.h"
#include "core/testing/account_fixture.h"
#include "core/testing/message_rows.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace people_fixture {

// Every statement says IF NOT EXISTS, so a table that opening the store already made keeps its own
// columns and rows. A table with CHECK (id = 1) holds at most one row, and a second plain INSERT
// into it fails. The partial unique index allows one key change per person with accepted_at still
// NULL, while accepted ones can pile up. It ignores taken_back_at, so a row taken back but not
// accepted still blocks a new one.
inline constexpr const char *tables_sql = R"(
CREATE TABLE IF NOT EXISTS own_identity (id INTEGER PRIMARY KEY CHECK (id = 1),
  identity TEXT NOT NULL, signature_key BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS account_key (id INTEGER PRIMARY KEY CHECK (id = 1),
  key_pair BLOB NOT NULL, public BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS person_keys (person TEXT PRIMARY KEY, account_key BLOB NOT NULL,
  first_seen INTEGER NOT NULL, nickname TEXT);
CREATE TABLE IF NOT EXISTS key_changes (id INTEGER PRIMARY KEY, person TEXT NOT NULL,
  old_key BLOB NOT NULL, new_key BLOB NOT NULL, first_seen INTEGER NOT NULL,
  accepted_at INTEGER, taken_back_at INTEGER);
CREATE UNIQUE INDEX IF NOT EXISTS key_changes_waiting ON key_changes(person)
  WHERE accepted_at IS NULL;
CREATE TABLE IF NOT EXISTS start_over (id INTEGER PRIMARY KEY CHECK (id = 1), at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS key_reset_check (id INTEGER PRIMARY KEY CHECK (id = 1),
  at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS profiles (room TEXT NOT NULL, person TEXT NOT NULL, name TEXT NOT NULL,
  at INTEGER NOT NULL, record TEXT NOT NULL, sig TEXT NOT NULL, PRIMARY KEY (room, person));
CREATE TABLE IF NOT EXISTS profile_notes (id INTEGER PRIMARY KEY AUTOINCREMENT,
  room TEXT NOT NULL, person TEXT NOT NULL, reason TEXT NOT NULL, at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS settings (name TEXT PRIMARY KEY, counter INTEGER NOT NULL,
  value TEXT NOT NULL, at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS settings_sync (id INTEGER PRIMARY KEY CHECK (id = 1),
  after INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS local_settings (name TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS agent_providers (room TEXT NOT NULL, identity TEXT NOT NULL,
  provider TEXT NOT NULL, model TEXT, outside INTEGER NOT NULL DEFAULT 0, at INTEGER NOT NULL,
  PRIMARY KEY (room, identity));
CREATE TABLE IF NOT EXISTS agents_ready (room TEXT PRIMARY KEY, agents TEXT NOT NULL,
  at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS answered_requests (request TEXT PRIMARY KEY, at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS draft_links (draft TEXT PRIMARY KEY, post TEXT,
  at INTEGER NOT NULL DEFAULT 0, own INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS kept_drafts (draft TEXT PRIMARY KEY, post TEXT NOT NULL,
  body TEXT NOT NULL, edited INTEGER NOT NULL, at INTEGER NOT NULL);
)";

// A fresh store in its own folder with the tables above.
struct Device {
    // Must stay declared before the store: members are built in this order and destroyed in
    // reverse, so the folder exists before the file is opened and the store is closed before the
    // folder goes.
    test_support::TempDir dir;
    store::Store store;
    Device() : store(store::Store::open(dir / "store.db", test_support::key(), false).value()) {
        // A constructor cannot use ASSERT_TRUE, which returns from the function, so a failure here
        // is recorded and the test goes on.
        auto r = store.conn().exec(tables_sql);
        EXPECT_TRUE(r) << r.error().text;
    }
    db::Connection &conn() { return store.conn(); }

    // Writes the identity row and, when given, the account key row and the own person's pin.
    void set_up(const std::string &identity, const std::vector<std::uint8_t> &key_text,
                const std::vector<std::uint8_t> &public_key) {
        // A second call on the same store fails here, because the row's id is fixed at 1. The
        // signature key is filler, 32 bytes of value 9. A failed ASSERT leaves only this method,
        // not the calling test.
        ASSERT_TRUE(
            conn().run("INSERT INTO own_identity (id, identity, signature_key) VALUES (1, ?1, ?2)",
                       identity, std::vector<std::uint8_t>(32, 9)));
        // Both values are stored as given, with no check that they belong together.
        ASSERT_TRUE(conn().run("INSERT INTO account_key (id, key_pair, public) VALUES (1, ?1, ?2)",
                               key_text, public_key));
        // The person is the part before the slash: "abc/laptop" pins "abc". Without a slash, find
        // gives npos and the whole identity is pinned.
        pin(identity.substr(0, identity.find('/')), public_key);
    }
    // The person is the table's primary key, so pinning someone twice fails. set_up has already
    // pinned the store's own person.
    void pin(const std::string &person, const std::vector<std::uint8_t> &key,
             std::optional<std::string> nickname = std::nullopt) {
        ASSERT_TRUE(
            conn().run("INSERT INTO person_keys (person, account_key, first_seen, nickname) "
                       "VALUES (?1, ?2, 1, ?3)",
                       person, key, nickname));
    }
    // A table name cannot be a bound parameter, so it is joined into the SQL text. An empty table
    // gives 0; -1 stands for a query that yielded no number.
    std::int64_t count(const std::string &table) {
        return conn().query_int("SELECT count(*) FROM " + table).value().value_or(-1);
    }
};

// Two people in 32-hex-digit ids.
inline const std::string ann = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline const std::string bob = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

} // namespace people_fixture
