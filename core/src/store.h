// One identity's local encrypted database: opening, keying and the reads and writes of the
// rest of the program. A Store is used by one thread at a time and starts no threads.
#pragma once

#include "core/src/db.h"
#include "core/src/store_error.h"
#include "core/src/store_files.h"
#include "core/src/store_search.h"
#include "crypto/crypto.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace store {

using Bytes = std::vector<std::uint8_t>;

// The folder of kept files for a database path: its parent joined with "files" ("." when the
// path has no parent).
std::filesystem::path files_dir_of(const std::filesystem::path &db_path);

class Store {
public:
    // Opens an existing store (`existing` true) or creates a new one, keys it with the raw
    // 32-byte key, proves the key, switches to a write-ahead log and migrates the schema.
    // NotFound / AlreadyExists / WrongKey leave the file as it was.
    static Result<Store> open(const std::filesystem::path &path, std::span<const std::uint8_t> key,
                              bool existing);

    Store(Store &&) noexcept = default;
    Store &operator=(Store &&) noexcept = default;

    db::Connection &conn() { return conn_; }
    const std::filesystem::path &files_dir() const { return files_dir_; }

    // Brings the schema to the current version; run once by open().
    Result<void> migrate();

    // ---- schema and migrations ----

    // The account key pair in its stored form (JSON text, secret). Db "this store has no account
    // key" when there is none; changes nothing.
    Result<crypto::Secret> export_account_key();

    // ---- local settings and device bookkeeping ----

    // ---- messages and profiles ----

    // ---- full-text search ----

    // Hits for every term of `text` (search_terms) under the filter, newest first, at most
    // search_limit; none without a query when the text has no term. Messages of unaccepted
    // devices and messages hidden as suspicious give no hit. Db when a statement fails.
    Result<std::vector<Hit>> search(std::string_view text, const Filter &filter);
    // Indexes the text of the kept copy of `file_ref` for every message of `room` that carries
    // it and is not indexed yet: plain-text files (mime "text/..." or a name ending in .md,
    // .markdown or .txt) of at most kept_text_limit bytes whose copy is there and is UTF-8.
    // Db when a key or hash is damaged or the copy does not open or read to a good end; rows of
    // earlier messages stay. Begins no transaction of its own.
    Result<void> index_kept_text(std::string_view room, std::string_view file_ref);

    // ---- rooms ----

    // ---- file keeping records and file asks ----

    // Every file of every message with its keeping state, by room, sent_at and file row.
    // Db when a statement fails or a stored fail count does not fit 32 bits.
    Result<std::vector<FileKeeping>> file_keeping();
    // Marks the room's rows of `file_ref` kept at `kept_at` (clearing gone and the failure
    // columns), then indexes the copy's text. An indexing failure is recorded as the rows'
    // keep_failed_reason ("kept, but its text could not be read for search: {}") and does not
    // fail the marking. Db when an update fails.
    Result<void> mark_file_kept(std::string_view room, std::string_view file_ref,
                                std::int64_t kept_at);
    // Forgets that the file is kept and removes its indexed text; safe to repeat.
    Result<void> clear_file_kept(std::string_view room, std::string_view file_ref);
    // The state of the room's first row of `file_ref`: kept or gone; none for no row or none.
    Result<std::optional<KeepState>> file_kept(std::string_view room, std::string_view file_ref);
    Result<void> mark_file_gone(std::string_view room, std::string_view file_ref);
    // The reason and count of the room's first row of `file_ref`; none when it has no reason.
    Result<std::optional<KeepFailure>> file_keep_failure(std::string_view room,
                                                         std::string_view file_ref);
    // Notes when this device asked its other devices for the file; a newer ask replaces it.
    Result<void> record_file_ask(std::string_view room, std::string_view file_ref,
                                 std::int64_t asked_at);
    Result<void> clear_file_ask(std::string_view room, std::string_view file_ref);
    Result<std::optional<std::int64_t>> file_ask_at(std::string_view room,
                                                    std::string_view file_ref);
    // Every (room, file reference) asked for, in no particular order.
    Result<std::vector<std::pair<std::string, std::string>>> asked_file_refs();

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

} // namespace store
