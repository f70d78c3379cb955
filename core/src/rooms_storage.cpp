/*
 * Creates the MLS tables and reads and writes signature key pairs in them. Migration runs a fixed
 * list against the mls_migrations record, inside the caller's transaction or one of its own, and
 * must have run before key pairs are stored or looked up. JsonCodec turns values into JSON bytes
 * and back. Key pairs go in and out as secrets, and the group check alone copes with tables that
 * do not exist yet.
 */
#include "core/src/rooms_storage.h"

#include "core/src/rooms_keys.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace rooms {

namespace {

// One schema step: version is the key that decides whether it has run, name is only recorded
// beside it, and sql may hold several statements.
struct MlsMigration {
    std::int64_t version;
    std::string_view name;
    std::string_view sql;
};

// Steps run in the order listed. A database that has recorded version 1 skips its SQL for good, so
// a change to these tables needs a new entry with a new version, not an edit here.
constexpr MlsMigration mls_migrations[] = {
    {1, "initial tables", R"(
CREATE TABLE mls_group_data (
    group_id BLOB NOT NULL,
    data_type TEXT NOT NULL,
    data BLOB NOT NULL,
    PRIMARY KEY (group_id, data_type)
);
CREATE TABLE mls_proposals (
    group_id BLOB NOT NULL,
    proposal_ref BLOB NOT NULL,
    proposal BLOB NOT NULL,
    PRIMARY KEY (group_id, proposal_ref)
);
CREATE TABLE mls_own_leaf_nodes (
    group_id BLOB NOT NULL,
    position INTEGER NOT NULL,
    leaf_node BLOB NOT NULL,
    PRIMARY KEY (group_id, position)
);
CREATE TABLE mls_epoch_key_pairs (
    group_id BLOB NOT NULL,
    epoch BLOB NOT NULL,
    leaf_index BLOB NOT NULL,
    key_pairs BLOB NOT NULL,
    PRIMARY KEY (group_id, epoch, leaf_index)
);
CREATE TABLE mls_signature_keys (public_key BLOB PRIMARY KEY, key_pair BLOB NOT NULL);
CREATE TABLE mls_encryption_keys (public_key BLOB PRIMARY KEY, key_pair BLOB NOT NULL);
CREATE TABLE mls_key_packages (hash_ref BLOB PRIMARY KEY, key_package BLOB NOT NULL);
CREATE TABLE mls_psks (psk_id BLOB PRIMARY KEY, psk_bundle BLOB NOT NULL);
)"},
};

store::StoreError mls_error(const db::Error &e) {
    return store::StoreError::db("MLS tables: " + e.text);
}

// Opens no transaction itself: the caller must hold one, or a failure between the SQL and its
// record would leave tables that the next run tries to create again.
db::Result<void> run_missing(db::Connection &conn) {
    if (auto r = conn.exec("CREATE TABLE IF NOT EXISTS mls_migrations ("
                           "version INTEGER PRIMARY KEY, name TEXT NOT NULL)");
        !r)
        return r;
    for (const auto &m : mls_migrations) {
        // A row gives 1 and the step is skipped; no row gives an empty optional and the step runs.
        // On a new database version 1 therefore runs once, and a second call changes nothing.
        auto done = conn.query_int("SELECT 1 FROM mls_migrations WHERE version = ?1", m.version);
        if (!done)
            return std::unexpected(done.error());
        if (*done)
            continue;
        if (auto r = conn.exec(m.sql); !r)
            return r;
        // The record is written only after the SQL succeeded. The tables are created without IF
        // NOT EXISTS, so a run without its record would make the next one fail.
        if (auto r = conn.run("INSERT INTO mls_migrations (version, name) VALUES (?1, ?2)",
                              m.version, m.name);
            !r)
            return r;
    }
    return {};
}

} // namespace

store::Result<void> migrate_mls(db::Connection &conn) {
    // SQLite refuses a BEGIN inside an open transaction, so a savepoint is used here; its work
    // becomes lasting only when the caller's outer transaction commits.
    if (conn.in_transaction()) {
        auto sp = db::Savepoint::begin(conn, "mls_migrate");
        if (!sp)
            return std::unexpected(mls_error(sp.error()));
        if (auto r = run_missing(conn); !r)
            return std::unexpected(mls_error(r.error()));
        if (auto r = sp->release(); !r)
            return std::unexpected(mls_error(r.error()));
        return {};
    }
    // An immediate transaction takes the write lock before the versions are read, so two
    // connections cannot both find a step missing and both run it.
    auto tx = db::Transaction::immediate(conn);
    if (!tx)
        return std::unexpected(mls_error(tx.error()));
    if (auto r = run_missing(conn); !r)
        return std::unexpected(mls_error(r.error()));
    if (auto r = tx->commit(); !r)
        return std::unexpected(mls_error(r.error()));
    return {};
}

std::vector<std::uint8_t> JsonCodec::encode(const json::Ordered &value) {
    std::string text = json::write(value);
    return {text.begin(), text.end()};
}

std::expected<json::Ordered, std::string> JsonCodec::decode(std::span<const std::uint8_t> text) {
    auto parsed =
        json::parse(std::string_view(reinterpret_cast<const char *>(text.data()), text.size()));
    if (!parsed)
        return std::unexpected(parsed.error().text);
    return std::move(*parsed);
}

store::Result<void> put_signature_key_in(db::Connection &conn, const crypto::Ed25519KeyPair &pair) {
    crypto::Secret stored = stored_key_pair(pair);
    // Storing the same public key again replaces its key_pair instead of failing, so repeating the
    // call is harmless and leaves one row.
    return store::lift(
        conn.run("INSERT INTO mls_signature_keys (public_key, key_pair) VALUES (?1, ?2) "
                 "ON CONFLICT(public_key) DO UPDATE SET key_pair = excluded.key_pair",
                 pair.public_key, std::span<const std::uint8_t>(stored.data(), stored.size())));
}

store::Result<std::optional<crypto::Ed25519KeyPair>>
signature_key_in(db::Connection &conn, std::span<const std::uint8_t> public_key) {
    auto st = conn.prepare("SELECT key_pair FROM mls_signature_keys WHERE public_key = ?1");
    if (!st)
        return std::unexpected(store::StoreError(st.error()));
    if (auto r = st->bind(1, public_key); !r)
        return std::unexpected(store::StoreError(r.error()));
    auto row = st->step();
    if (!row)
        return std::unexpected(store::StoreError(row.error()));
    if (!*row)
        return std::optional<crypto::Ed25519KeyPair>{};
    // The blob is a plain copy of the private key, so it is wiped as soon as the secret holds the
    // bytes, before parsing can return early with an error.
    auto blob = st->blob(0);
    crypto::Secret stored = crypto::to_secret(blob);
    crypto::wipe(blob.data(), blob.size());
    // A row that does not parse is an error and not an empty optional, so callers can tell a
    // damaged key from an absent one.
    auto pair = read_key_pair(stored);
    if (!pair)
        return std::unexpected(store::StoreError::db("stored signature key: " + pair.error()));
    return std::optional<crypto::Ed25519KeyPair>(std::move(*pair));
}

store::Result<bool> any_group_stored_in(db::Connection &conn) {
    // The table is looked up first because SQLite fails to prepare a query on a missing table,
    // which would turn "not migrated yet" into an error.
    auto table = conn.query_int(
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'mls_group_data'");
    if (!table)
        return std::unexpected(store::StoreError(table.error()));
    if (!*table)
        return false;
    // One row of any group is enough to answer, so LIMIT 1 stops the scan there; an empty table
    // gives no value and thus false.
    auto row = conn.query_int("SELECT 1 FROM mls_group_data LIMIT 1");
    if (!row)
        return std::unexpected(store::StoreError(row.error()));
    return row->has_value();
}

} // namespace rooms
