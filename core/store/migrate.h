// The store's schema versions and the steps that bring a database to the current one.
#pragma once

#include "core/store/db.h"
#include "core/store/error.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace store {

// The schema version this program writes and reads (PRAGMA user_version).
constexpr std::int64_t schema_version = 60;

// The hash the outbox keeps of an entry's sealed bytes (bytes_hash), by which reading finds this
// device's own entries: their SHA-256. A match is checked against the bytes themselves.
std::vector<std::uint8_t> outbox_bytes_hash(std::span<const std::uint8_t> bytes);

// What the migration needs of the MLS rooms.
struct MigrationDeps {
    // The member identities of a room's current MLS group, sorted by bytes; empty when the room
    // has no group in the MLS storage. A failure to load the group fails the migration.
    std::function<Result<std::vector<std::string>>(db::Connection &, const std::string &room)>
        members;
    // Creates or updates the MLS storage's own tables.
    std::function<Result<void>(db::Connection &)> migrate_mls;
};

// Whether `table` has a column named exactly `column` (false when there is no such table).
// `table` is a constant of the program; a name that is not a plain identifier fails with Db.
Result<bool> has_column(db::Connection &conn, std::string_view table, std::string_view column);

// Brings the database on `conn` to `schema_version`: every missing step in one immediate
// transaction, then the MLS storage migrations (run a second time when the first run fails).
// A store written at a newer version is refused with Db and left unchanged; a failing step rolls
// everything back to the version before.
Result<void> migrate_schema(db::Connection &conn, const MigrationDeps &deps);

// The members of a room's stored MLS group (rooms::members_in); none while the MLS tables
// hold no group, including before they exist.
Result<std::vector<std::string>> stored_members(db::Connection &conn, const std::string &room);

namespace testing {
// As migrate_schema, but stops after step `last_step` (below schema_version), so tests can build
// stores as older program versions left them.
Result<void> migrate_schema_until(db::Connection &conn, const MigrationDeps &deps,
                                  std::int64_t last_step);
} // namespace testing

} // namespace store
