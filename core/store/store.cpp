/*
 * Opens a SQLite file as a keyed Store with a write-ahead log, and opens further query-only
 * connections to the same file from one already open. Store::open proves the key by a first read
 * before it changes the journal mode, and migrates before it reads the stored cache size. It
 * leaves the path and the key in the Store; open_reader needs both to key its own connection, and
 * neither migrates nor changes the journal mode.
 */
#include "core/store/store.h"

#include "crypto/crypto.h"
#include "crypto/encoding.h"

#include <sqlite3.h>

#include <atomic>
#include <system_error>

namespace store {

// Databases in one folder share their files folder: data/a.db and data/b.db both give data/files.
std::filesystem::path files_dir_of(const std::filesystem::path& db_path) {
    auto parent = db_path.parent_path();
    if (parent.empty()) parent = ".";
    return parent / "files";
}

// For 64 MiB the statement sets -65536. SQLite keeps this size only for the open connection, so
// each opening sets it again.
Result<void> set_page_cache(db::Connection &conn, std::int64_t mb) {
    // A negative size counts KiB.
    return lift(conn.exec("PRAGMA cache_size = -" + std::to_string(mb * 1024)));
}

namespace {

// Atomic, so stores opened on different threads at once still get different numbers. The first is
// 1, which leaves 0 for a Store not yet numbered.
std::uint64_t next_store_serial() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

}  // namespace

Result<Store> Store::open_reader() const {
    if (!key_) return std::unexpected(StoreError::db("this store cannot open a reader"));
    auto conn = db::Connection::open(path_, false);
    if (!conn) return std::unexpected(StoreError(conn.error()));
    if (auto keyed = conn->key(*key_); !keyed) return std::unexpected(StoreError(keyed.error()));
    if (auto r = conn->set_busy_timeout_ms(5000); !r) return std::unexpected(StoreError(r.error()));
    if (auto r = conn->exec("PRAGMA query_only = 1"); !r)
        return std::unexpected(StoreError(r.error()));
    Store reader(std::move(*conn), files_dir_);
    reader.path_ = path_;
    // The secret is shared, not copied, so the reader can outlive this store and open readers
    // itself.
    reader.key_ = key_;
    reader.serial_ = next_store_serial();
    // The reader reads the size from the store as the store's own connection does.
    auto cache = reader.page_cache_mb();
    if (!cache) return std::unexpected(cache.error());
    if (auto r = set_page_cache(reader.conn(), *cache); !r) return std::unexpected(r.error());
    return reader;
}

Result<Store> Store::open(const std::filesystem::path& path, std::span<const std::uint8_t> key,
                          bool existing) {
    const std::string shown = path.string();
    if (key.size() != 32) return std::unexpected(StoreError::db("a store key is 32 bytes"));

    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    // A status query that fails counts as no file, so with `existing` it ends as NotFound.
    bool there = !ec && st.type() != std::filesystem::file_type::not_found;
    if (there && !existing) return std::unexpected(StoreError::already_exists(shown));
    if (!there && existing) return std::unexpected(StoreError::not_found(shown));

    auto conn = db::Connection::open(path, !existing);
    if (!conn) return std::unexpected(StoreError(conn.error()));

    // The key goes in through a wiped buffer, never as statement text.
    if (auto keyed = conn->key(key); !keyed) return std::unexpected(StoreError(keyed.error()));

    if (auto r = conn->set_busy_timeout_ms(5000); !r) return std::unexpected(StoreError(r.error()));

    // Keying alone does not show whether the key fits; the first read of the schema does, with
    // SQLITE_NOTADB for a wrong one.
    auto count = conn->query_int("SELECT count(*) FROM sqlite_master");
    if (!count) {
        if (count.error().code == SQLITE_NOTADB) return std::unexpected(StoreError::wrong_key());
        return std::unexpected(
            StoreError::db("cannot read " + shown + ": " + count.error().text));
    }

    // SQLite answers with the mode now in force, which can be the old one without an error, so the
    // answer itself is compared.
    auto mode = conn->query_text("PRAGMA journal_mode = WAL");
    if (!mode) return std::unexpected(StoreError(mode.error()));
    std::string answer = mode->value_or("");
    std::string lower = answer;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "wal")
        return std::unexpected(StoreError::db("cannot switch " + shown +
                                              " to a write-ahead log (SQLite answered " + answer +
                                              ")"));

    // The settings can be read only once migrated; the migration has the default cache.
    if (auto r = set_page_cache(*conn, page_cache_default_mb); !r)
        return std::unexpected(r.error());

    Store store(std::move(*conn), files_dir_of(path));
    store.path_ = path;
    store.key_ = std::make_shared<const crypto::Secret>(key.begin(), key.end());
    store.serial_ = next_store_serial();
    if (auto r = store.migrate(); !r) return std::unexpected(r.error());
    auto cache = store.page_cache_mb();
    if (!cache)
        return std::unexpected(cache.error());
    if (*cache != page_cache_default_mb)
        if (auto r = set_page_cache(store.conn(), *cache); !r)
            return std::unexpected(r.error());
    return store;
}

}  // namespace store
