#include "core/store/db.h"

#include "crypto/crypto.h"

#include <sqlite3.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace db {

// Statements not in use, by their text; `open` is cleared when the connection closes, after
// which dropped statements are finalized instead of kept.
struct StatementCache {
    static constexpr std::size_t limit = 256;
    std::mutex mutex;
    bool open = true;
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    std::unordered_map<std::string, sqlite3_stmt *, TextHash, std::equal_to<>> idle;

    void forget_idle() {
        std::lock_guard lock(mutex);
        for (auto &[text, st] : idle)
            sqlite3_finalize(st);
        idle.clear();
    }

    // The read batch: guards held, and whether the batch's own read transaction is open.
    sqlite3 *db = nullptr; // none once the connection closed
    int batches = 0;
    bool reading = false;
    std::uint64_t execs = 0; // raw statement runs (schema changes, raw rollbacks)
    // Other connections' commits stay out of sight until the read transaction ends, so the
    // data version read once in it holds for all of it.
    std::optional<std::int64_t> read_version;
    // The batch's BEGIN and COMMIT, prepared once.
    sqlite3_stmt *begin_st = nullptr;
    sqlite3_stmt *commit_st = nullptr;

    static int run_kept(sqlite3 *db, sqlite3_stmt *&st, const char *sql) {
        if (!st) {
            int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
            if (rc != SQLITE_OK)
                return rc;
        }
        int rc = sqlite3_step(st);
        sqlite3_reset(st);
        return rc == SQLITE_DONE ? SQLITE_OK : rc;
    }

    void forget_kept() {
        sqlite3_finalize(begin_st);
        sqlite3_finalize(commit_st);
        begin_st = commit_st = nullptr;
    }

    void end_read(sqlite3 *db) {
        if (!reading)
            return;
        reading = false;
        read_version.reset();
        // Only reads ran in it: a failed commit loses nothing by a rollback.
        if (run_kept(db, commit_st, "COMMIT") != SQLITE_OK && !sqlite3_get_autocommit(db))
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }

    // Before a statement's first step while batching: a plain read joins (or begins) the read
    // transaction, anything else ends it.
    void before(sqlite3 *db, sqlite3_stmt *st);
};

namespace {

bool starts_with_word(const char *sql, const char *word) {
    while (*sql && std::isspace(static_cast<unsigned char>(*sql)))
        ++sql;
    const std::size_t n = std::strlen(word);
    if (sqlite3_strnicmp(sql, word, static_cast<int>(n)) != 0)
        return false;
    const unsigned char next = static_cast<unsigned char>(sql[n]);
    return !std::isalnum(next) && next != '_';
}

bool plain_read(sqlite3_stmt *st) {
    if (!sqlite3_stmt_readonly(st))
        return false;
    const char *sql = sqlite3_sql(st);
    if (!sql)
        return false;
    return starts_with_word(sql, "SELECT") || starts_with_word(sql, "WITH") ||
           std::strcmp(sql, "PRAGMA data_version") == 0;
}

} // namespace

void StatementCache::before(sqlite3 *db, sqlite3_stmt *st) {
    if (!plain_read(st)) {
        end_read(db);
        return;
    }
    // Inside a transaction of the caller's the read belongs to that one.
    if (reading || !sqlite3_get_autocommit(db))
        return;
    if (run_kept(db, begin_st, "BEGIN") == SQLITE_OK)
        reading = true;
}

namespace {

// SQLCipher frees its global state in an exit handler registered when the library is first
// initialised. Initialising it before main puts that handler after every object made in main,
// so a store that a function-local static holds is closed before the state it needs is gone.
[[maybe_unused]] const int initialised_at_start = sqlite3_initialize();

Error error_of(sqlite3 *db, int rc) {
    const char *msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return Error{rc & 0xff, msg ? msg : sqlite3_errstr(rc)};
}

Result<void> check(sqlite3 *db, int rc) {
    if (rc == SQLITE_OK)
        return {};
    return std::unexpected(error_of(db, rc));
}

} // namespace

// ---- Connection ----

Result<Connection> Connection::open(const std::filesystem::path &path, bool create) {
    sqlite3 *db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        Error e = error_of(db, rc);
        sqlite3_close_v2(db);
        return std::unexpected(e);
    }
    sqlite3_extended_result_codes(db, 0);
    return Connection(db);
}

Connection::Connection(sqlite3 *db) : db_(db), cache_(std::make_shared<StatementCache>()) {
    cache_->db = db;
}

Connection::Connection(Connection &&other) noexcept
    : db_(other.db_), cache_(std::move(other.cache_)) {
    other.db_ = nullptr;
}

Connection &Connection::operator=(Connection &&other) noexcept {
    if (this != &other) {
        close();
        db_ = other.db_;
        cache_ = std::move(other.cache_);
        other.db_ = nullptr;
    }
    return *this;
}

Connection::~Connection() {
    close();
}

void Connection::close() {
    if (cache_) {
        cache_->end_read(db_);
        cache_->forget_kept();
        cache_->db = nullptr;
        {
            std::lock_guard lock(cache_->mutex);
            cache_->open = false;
        }
        cache_->forget_idle();
    }
    cache_.reset();
    if (db_)
        sqlite3_close_v2(db_);
    db_ = nullptr;
}

Result<void> Connection::key(std::span<const std::uint8_t> raw) {
    // "x'" + hex + "'": the engine takes a key of this form as the raw key itself.
    static constexpr char digits[] = "0123456789abcdef";
    std::vector<char, crypto::WipingAllocator<char>> text(raw.size() * 2 + 3);
    text[0] = 'x';
    text[1] = '\'';
    for (std::size_t i = 0; i < raw.size(); ++i) {
        text[2 + 2 * i] = digits[raw[i] >> 4];
        text[3 + 2 * i] = digits[raw[i] & 0x0f];
    }
    text.back() = '\'';
    int rc = sqlite3_key(db_, text.data(), static_cast<int>(text.size()));
    if (rc == SQLITE_OK)
        return {};
    return std::unexpected(Error{rc & 0xff, sqlite3_errstr(rc)});
}

Result<void> Connection::exec(std::string_view sql) {
    // exec runs schema changes: kept statements are prepared again rather than trusted.
    if (cache_) {
        cache_->end_read(db_);
        ++cache_->execs;
        cache_->forget_idle();
    }
    std::string text(sql);
    char *msg = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
    if (rc == SQLITE_OK)
        return {};
    Error e{rc & 0xff, msg ? msg : sqlite3_errstr(rc)};
    sqlite3_free(msg);
    return std::unexpected(e);
}

Result<Statement> Connection::prepare(std::string_view sql) {
    if (cache_) {
        std::lock_guard lock(cache_->mutex);
        if (auto it = cache_->idle.find(sql); it != cache_->idle.end()) {
            auto node = cache_->idle.extract(it);
            return Statement(db_, node.mapped(), cache_, std::move(node.key()));
        }
    }
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    if (rc != SQLITE_OK)
        return std::unexpected(error_of(db_, rc));
    if (!st)
        return Statement(db_, st, nullptr, {}); // only blanks or comments
    return Statement(db_, st, cache_, std::string(sql));
}

std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}
std::int64_t Connection::changes() const {
    return sqlite3_changes64(db_);
}
Result<void> Connection::set_busy_timeout_ms(int ms) {
    return check(db_, sqlite3_busy_timeout(db_, ms));
}
bool Connection::in_transaction() const {
    if (cache_)
        cache_->end_read(db_);
    return sqlite3_get_autocommit(db_) == 0;
}
bool Connection::settled() const {
    return sqlite3_get_autocommit(db_) != 0 || (cache_ && cache_->reading);
}

ReadBatch Connection::batch_reads() {
    ++cache_->batches;
    return ReadBatch(cache_);
}

void Connection::end_reads() {
    if (cache_)
        cache_->end_read(db_);
}

Result<ChangeMark> Connection::change_mark() {
    const auto mark = [this](std::int64_t version) {
        return ChangeMark{sqlite3_total_changes64(db_), cache_ ? cache_->execs : 0, version};
    };
    if (cache_ && cache_->reading && cache_->read_version)
        return mark(*cache_->read_version);
    auto version = query_int("PRAGMA data_version");
    if (!version)
        return std::unexpected(version.error());
    // The query itself begins the batch's read transaction when one is open.
    if (cache_ && cache_->reading)
        cache_->read_version = version->value_or(0);
    return mark(version->value_or(0));
}

// ---- ReadBatch ----

ReadBatch::ReadBatch(ReadBatch &&other) noexcept : cache_(std::move(other.cache_)) {}

ReadBatch::~ReadBatch() {
    if (!cache_ || --cache_->batches > 0)
        return;
    if (cache_->db)
        cache_->end_read(cache_->db);
}

// ---- Statement ----

Statement::Statement(Statement &&other) noexcept
    : db_(other.db_), st_(other.st_), cache_(std::move(other.cache_)), key_(std::move(other.key_)) {
    other.st_ = nullptr;
}

Statement &Statement::operator=(Statement &&other) noexcept {
    if (this != &other) {
        drop();
        db_ = other.db_;
        st_ = other.st_;
        cache_ = std::move(other.cache_);
        key_ = std::move(other.key_);
        other.st_ = nullptr;
    }
    return *this;
}

Statement::~Statement() {
    drop();
}

// Resets the statement, which also ends any read it held open, and keeps it for the next
// prepare of the same text; a second copy of one text, or one past the limit, is finalized.
void Statement::drop() {
    if (!st_)
        return;
    sqlite3_stmt *st = st_;
    st_ = nullptr;
    if (cache_) {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        std::lock_guard lock(cache_->mutex);
        if (cache_->open && cache_->idle.size() < StatementCache::limit &&
            cache_->idle.try_emplace(std::move(key_), st).second) {
            cache_.reset();
            return;
        }
    }
    sqlite3_finalize(st);
    cache_.reset();
}

Result<void> Statement::bind(int index, std::int64_t v) {
    return check(db_, sqlite3_bind_int64(st_, index, v));
}
Result<void> Statement::bind(int index, double v) {
    return check(db_, sqlite3_bind_double(st_, index, v));
}
Result<void> Statement::bind(int index, std::string_view v) {
    return check(
        db_, sqlite3_bind_text64(st_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Result<void> Statement::bind(int index, std::span<const std::uint8_t> v) {
    static const std::uint8_t empty = 0;
    return check(db_, sqlite3_bind_blob64(st_, index, v.empty() ? &empty : v.data(), v.size(),
                                          SQLITE_TRANSIENT));
}
Result<void> Statement::bind(int index, Null) {
    return check(db_, sqlite3_bind_null(st_, index));
}

Result<bool> Statement::step() {
    if (cache_ && cache_->batches > 0 && !sqlite3_stmt_busy(st_))
        cache_->before(db_, st_);
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    return std::unexpected(error_of(db_, rc));
}

Result<void> Statement::run() {
    for (;;) {
        auto r = step();
        if (!r)
            return std::unexpected(r.error());
        if (!*r)
            return {};
    }
}

Result<void> Statement::reset() {
    sqlite3_reset(st_);
    return check(db_, sqlite3_clear_bindings(st_));
}

int Statement::column_count() const {
    return sqlite3_column_count(st_);
}
bool Statement::is_null(int col) const {
    return sqlite3_column_type(st_, col) == SQLITE_NULL;
}
int Statement::column_type(int col) const {
    return sqlite3_column_type(st_, col);
}
std::int64_t Statement::int64(int col) const {
    return sqlite3_column_int64(st_, col);
}
double Statement::real(int col) const {
    return sqlite3_column_double(st_, col);
}

std::string Statement::text(int col) const {
    return std::string(view(col));
}

std::string_view Statement::view(int col) const {
    const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(st_, col));
    int n = sqlite3_column_bytes(st_, col);
    return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

Bytes Statement::blob(int col) const {
    const auto *p = static_cast<const std::uint8_t *>(sqlite3_column_blob(st_, col));
    int n = sqlite3_column_bytes(st_, col);
    return p ? Bytes(p, p + n) : Bytes();
}

std::optional<std::int64_t> Statement::opt_int64(int col) const {
    if (is_null(col))
        return std::nullopt;
    return int64(col);
}
std::optional<std::string> Statement::opt_text(int col) const {
    if (is_null(col))
        return std::nullopt;
    return text(col);
}
std::optional<Bytes> Statement::opt_blob(int col) const {
    if (is_null(col))
        return std::nullopt;
    return blob(col);
}

RowLock::RowLock(const Statement &row) : mutex_(sqlite3_db_mutex(row.db_)) {
    sqlite3_mutex_enter(mutex_);
}

RowLock::~RowLock() {
    sqlite3_mutex_leave(mutex_);
}

// ---- Transaction ----

Result<Transaction> Transaction::immediate(Connection &conn) {
    if (auto r = conn.run("BEGIN IMMEDIATE"); !r)
        return std::unexpected(r.error());
    return Transaction(&conn);
}

Result<Transaction> Transaction::deferred(Connection &conn) {
    if (auto r = conn.run("BEGIN"); !r)
        return std::unexpected(r.error());
    return Transaction(&conn);
}

Transaction::Transaction(Transaction &&other) noexcept : conn_(other.conn_) {
    other.conn_ = nullptr;
}

Transaction::~Transaction() {
    if (conn_ && conn_->in_transaction())
        (void)conn_->run("ROLLBACK");
}

Result<void> Transaction::commit() {
    Connection *c = conn_;
    auto r = c->run("COMMIT");
    if (!r) {
        // A failed COMMIT can leave the transaction open; end it so nothing half-done stays.
        if (c->in_transaction())
            (void)c->run("ROLLBACK");
    }
    conn_ = nullptr;
    return r;
}

// ---- Savepoint ----

Result<Savepoint> Savepoint::begin(Connection &conn, std::string_view name) {
    // Savepoint names are constants of the program, never outside input.
    std::string n(name);
    if (auto r = conn.run("SAVEPOINT " + n); !r)
        return std::unexpected(r.error());
    return Savepoint(&conn, std::move(n));
}

Savepoint::Savepoint(Savepoint &&other) noexcept
    : conn_(other.conn_), name_(std::move(other.name_)) {
    other.conn_ = nullptr;
}

Savepoint::~Savepoint() {
    rollback();
}

Result<void> Savepoint::release() {
    Connection *c = conn_;
    auto r = c->run("RELEASE " + name_);
    if (!r) {
        rollback();
        return r;
    }
    conn_ = nullptr;
    return {};
}

void Savepoint::rollback() {
    if (!conn_)
        return;
    (void)conn_->run("ROLLBACK TO " + name_);
    (void)conn_->run("RELEASE " + name_);
    conn_ = nullptr;
}

} // namespace db
