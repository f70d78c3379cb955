// One identity's local encrypted database: opening, keying and the reads and writes of the
// rest of the program. A Store is used by one thread at a time and starts no threads.
#pragma once

#include "core/src/db.h"
#include "core/src/store_error.h"
#include "crypto/crypto.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace store {

using Bytes = std::vector<std::uint8_t>;

// The folder of kept files for a database path: its parent joined with "files" ("." when the
// path has no parent).
std::filesystem::path files_dir_of(const std::filesystem::path& db_path);

class Store {
public:
    // Opens an existing store (`existing` true) or creates a new one, keys it with the raw
    // 32-byte key, proves the key, switches to a write-ahead log and migrates the schema.
    // NotFound / AlreadyExists / WrongKey leave the file as it was.
    static Result<Store> open(const std::filesystem::path& path, std::span<const std::uint8_t> key,
                              bool existing);

    Store(Store&&) noexcept = default;
    Store& operator=(Store&&) noexcept = default;

    db::Connection& conn() { return conn_; }
    const std::filesystem::path& files_dir() const { return files_dir_; }

    // Brings the schema to the current version; run once by open().
    Result<void> migrate();

    // ---- schema and migrations ----

    // The account key pair in its stored form (JSON text, secret). Db "this store has no account
    // key" when there is none; changes nothing.
    Result<crypto::Secret> export_account_key();

    // ---- local settings and device bookkeeping ----


    // ---- messages and profiles ----


    // ---- full-text search ----


    // ---- rooms ----


    // ---- file keeping records and file asks ----


    // ---- people, account keys and key changes ----


    // ---- member generations and roles in force ----


    // ---- stored role chain, role heads and role holders ----


    // ---- MLS rooms: identity, key packages, groups ----


    // ---- outbox and received log entries ----


private:
    Store(db::Connection conn, std::filesystem::path files_dir)
        : conn_(std::move(conn)), files_dir_(std::move(files_dir)) {}

    db::Connection conn_;
    std::filesystem::path files_dir_;
};

}  // namespace store
