/*
 * Keeps the MLS library's state in SQLite tables and creates those tables. Migrations run once per
 * version and are recorded beside the tables they make. For reads and writes, a state kind is
 * mapped to a set of SQL statements plus a part name, one helper prepares the statement and binds
 * the key, and Provider runs it on the caller's connection. migrate_mls has to succeed before
 * Provider is used, since its statements name those tables.
 */
#include "core/rooms/storage.h"

#include "core/store/keys.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace rooms {

namespace {

struct MlsMigration {
    std::int64_t version;
    std::string_view name;
    std::string_view sql;
};

// Entries run in array order. A store that has recorded a version skips its SQL from then on, so a
// schema change needs a new entry with a new version; editing an existing one would reach new
// stores only.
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

// Has to run inside the transaction or savepoint that migrate_mls opens, so that tables and their
// record appear together. Tables left without a record would make the next run repeat a plain
// CREATE TABLE, which fails when the table exists.
db::Result<void> run_missing(db::Connection &conn) {
    if (auto r = conn.exec("CREATE TABLE IF NOT EXISTS mls_migrations ("
                           "version INTEGER PRIMARY KEY, name TEXT NOT NULL)");
        !r)
        return r;
    for (const auto &m : mls_migrations) {
        auto done = conn.query_int("SELECT 1 FROM mls_migrations WHERE version = ?1", m.version);
        if (!done)
            return std::unexpected(done.error());
        // Tests whether a row was found, not the number selected.
        if (*done)
            continue;
        if (auto r = conn.exec(m.sql); !r)
            return r;
        if (auto r = conn.run("INSERT INTO mls_migrations (version, name) VALUES (?1, ?2)",
                              m.version, m.name);
            !r)
            return r;
    }
    return {};
}

} // namespace

store::Result<void> migrate_mls(db::Connection &conn) {
    // SQLite does not allow BEGIN inside an open transaction, hence the savepoint. Releasing it
    // makes nothing durable by itself: the new tables still depend on the caller's commit.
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
    // An immediate transaction takes the write lock before the recorded versions are read, so two
    // connections starting together cannot both find version 1 missing and both create its tables.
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

namespace {

// Where each kind of value lives: its table, key column and value column; group parts share
// mls_group_data under the part's name.
struct Place {
    const char *get;
    const char *put;
    const char *remove;
};

// Parameter numbers are shared by all places: ?1 is the key, ?2 the part name, ?3 the value. put
// is an upsert, so writing an existing key replaces its value.
constexpr Place group_part{
    "SELECT data FROM mls_group_data WHERE group_id = ?1 AND data_type = ?2",
    "INSERT INTO mls_group_data (group_id, data_type, data) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(group_id, data_type) DO UPDATE SET data = excluded.data",
    "DELETE FROM mls_group_data WHERE group_id = ?1 AND data_type = ?2"};

// Builds the statements by joining adjacent string literals, so the arguments must be literals.
// The value stays ?3 although ?2 is absent, which lets Provider::put bind the same index for every
// kind.
#define QUENDAL_KEYED_TABLE(table, key, value)                                                     \
    Place {                                                                                        \
        "SELECT " value " FROM " table " WHERE " key " = ?1",                                      \
            "INSERT INTO " table " (" key ", " value ") VALUES (?1, ?3) ON CONFLICT(" key          \
            ") DO UPDATE SET " value " = excluded." value,                                         \
            "DELETE FROM " table " WHERE " key " = ?1"                                             \
    }

// Its get becomes "SELECT key_pair FROM mls_signature_keys WHERE public_key = ?1".
constexpr Place signature_keys =
    QUENDAL_KEYED_TABLE("mls_signature_keys", "public_key", "key_pair");
constexpr Place encryption_keys =
    QUENDAL_KEYED_TABLE("mls_encryption_keys", "public_key", "key_pair");
constexpr Place key_packages = QUENDAL_KEYED_TABLE("mls_key_packages", "hash_ref", "key_package");
constexpr Place psks = QUENDAL_KEYED_TABLE("mls_psks", "psk_id", "psk_bundle");
#undef QUENDAL_KEYED_TABLE

struct Target {
    // Points at one of the constants above; prepared compares this address to recognise group
    // parts.
    const Place *place;
    const char *part; // the group part's name; bound as ?2 (unused by the keyed tables)
};

// The part names are stored in data_type, so renaming one would leave existing rows unfound. They
// need not match the enumerator: group_tree is kept as "tree".
Target target_of(mls::StateKind kind) {
    using K = mls::StateKind;
    switch (kind) {
    case K::signature_key_pair:
        return {&signature_keys, ""};
    case K::key_package:
        return {&key_packages, ""};
    case K::encryption_key_pair:
        return {&encryption_keys, ""};
    case K::psk:
        return {&psks, ""};
    case K::group_state:
        return {&group_part, "group_state"};
    case K::group_tree:
        return {&group_part, "tree"};
    case K::secret_tree:
        return {&group_part, "secret_tree"};
    case K::proposals:
        return {&group_part, "proposals"};
    case K::pending_commit:
        return {&group_part, "pending_commit"};
    case K::past_epochs:
        return {&group_part, "past_epochs"};
    case K::resumption_psk:
        return {&group_part, "resumption_psk"};
    }
    // Kinds that fall through to here share one row per group, so a new kind needs its own case
    // and part name.
    return {&group_part, "unknown"};
}

std::unexpected<mls::Error> storage_failure(const db::Error &e) {
    return mls::fail(mls::Error::Kind::Storage, e.text);
}

// Binds the key (?1) and, for group parts, the part's name (?2).
db::Result<db::Statement> prepared(db::Connection &conn, const char *sql, const Target &t,
                                   mls::ByteView key) {
    auto st = conn.prepare(sql);
    if (!st)
        return st;
    if (auto r = st->bind(1, key); !r)
        return std::unexpected(r.error());
    // The get and remove statements of keyed tables have no second parameter, and SQLite reports
    // binding an index out of range as an error.
    if (t.place == &group_part)
        if (auto r = st->bind(2, std::string_view(t.part)); !r)
            return std::unexpected(r.error());
    return st;
}

} // namespace

// Only a reference is kept, so the connection must outlive the provider.
Provider::Provider(db::Connection &conn) : conn_(conn) {}

const mls::Suite &Provider::suite() const {
    return room_suite();
}

mls::Result<std::optional<mls::Bytes>> Provider::get(mls::StateKind kind, mls::ByteView key) {
    Target t = target_of(kind);
    auto st = prepared(conn_, t.place->get, t, key);
    if (!st)
        return storage_failure(st.error());
    auto row = st->step();
    if (!row)
        return storage_failure(row.error());
    // A missing row is a success holding an empty optional, which keeps "not stored" apart from a
    // failed read.
    if (!*row)
        return std::optional<mls::Bytes>{};
    return std::optional<mls::Bytes>(st->blob(0));
}

// For group_state of a group, ?1 is the group id, ?2 "group_state" and ?3 the value; for a psk
// only ?1 and ?3 are bound.
mls::Result<void> Provider::put(mls::StateKind kind, mls::ByteView key, mls::ByteView value) {
    Target t = target_of(kind);
    auto st = prepared(conn_, t.place->put, t, key);
    if (!st)
        return storage_failure(st.error());
    if (auto r = st->bind(3, value); !r)
        return storage_failure(r.error());
    if (auto r = st->run(); !r)
        return storage_failure(r.error());
    return {};
}

// Removing a key that has no row succeeds, because a DELETE that matches nothing is not an error
// in SQLite.
mls::Result<void> Provider::remove(mls::StateKind kind, mls::ByteView key) {
    Target t = target_of(kind);
    auto st = prepared(conn_, t.place->remove, t, key);
    if (!st)
        return storage_failure(st.error());
    if (auto r = st->run(); !r)
        return storage_failure(r.error());
    return {};
}

// The suite is built on the first call and lives until the program ends, so the returned reference
// can be kept. Initialising a local static is thread-safe in C++.
const mls::Suite &room_suite() {
    static const mls::Suite suite = [] {
        auto s = mls::Suite::make(mls::mls_128_dhkemx25519_aes128gcm_sha256_ed25519);
        if (!s)
            std::abort(); // the one suite this build is made for
        return std::move(*s);
    }();
    return suite;
}

store::Result<bool> any_group_stored_in(db::Connection &conn) {
    // The schema is asked first because preparing a SELECT on a missing table is an error in
    // SQLite; before migration the answer is then false instead of a failure.
    auto table = conn.query_int(
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'mls_group_data'");
    if (!table)
        return std::unexpected(store::StoreError(table.error()));
    if (!*table)
        return false;
    auto row = conn.query_int("SELECT 1 FROM mls_group_data LIMIT 1");
    if (!row)
        return std::unexpected(store::StoreError(row.error()));
    // Any one part row of any group is enough; rows in the key, key package and psk tables do not
    // count.
    return row->has_value();
}

} // namespace rooms
