// A small RAII layer over SQLCipher: connection, prepared statement with bound parameters,
// immediate transaction and savepoint that roll back unless committed. A connection keeps the
// statements it prepared once they are dropped, reset, and hands them out again for the same text.
// While a ReadBatch is held, plain reads share one read transaction instead of taking the
// database's locks one statement at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_mutex;

namespace db {

using Bytes = std::vector<std::uint8_t>;

struct Error {
    int code = 0;     // the engine's primary result code (SQLITE_NOTADB, SQLITE_CONSTRAINT, ...)
    std::string text; // the engine's message
    const std::string &message() const { return text; }
};

template <class T> using Result = std::expected<T, Error>;

// A parameter value: NULL, integer, float, text or blob.
struct Null {};

class Statement;
struct StatementCache;
class ReadBatch;

// What tells whether the database may have changed: rows written on this connection (rolled
// back ones too), raw statement runs, and commits of other connections.
struct ChangeMark {
    std::int64_t changes = 0;
    std::uint64_t execs = 0;
    std::int64_t data_version = 0;
    bool operator==(const ChangeMark &) const = default;
};

class Connection {
public:
    // Opens the file for reading and writing; `create` also lets the engine create it.
    static Result<Connection> open(const std::filesystem::path &path, bool create);
    Connection(Connection &&other) noexcept;
    Connection &operator=(Connection &&other) noexcept;
    Connection(const Connection &) = delete;
    ~Connection();

    // Keys the database with a raw 32-byte key (as PRAGMA key = "x'{hex}'" does), without the
    // key's text passing through a statement; every copy of it made here is wiped.
    Result<void> key(std::span<const std::uint8_t> raw);
    // Runs one or more statements without parameters.
    Result<void> exec(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);

    // Prepares, binds `args` to ?1, ?2, ... and steps to the end.
    template <class... A> Result<void> run(std::string_view sql, const A &...args);
    // The first column of the first row as an integer; none when there is no row.
    template <class... A>
    Result<std::optional<std::int64_t>> query_int(std::string_view sql, const A &...args);
    template <class... A>
    Result<std::optional<std::string>> query_text(std::string_view sql, const A &...args);
    // Prepares and binds `args` to ?1, ?2, ...; the statement is ready to step.
    template <class... A> Result<Statement> query(std::string_view sql, const A &...args);
    // `read(statement)` of every row, in order.
    template <class F, class... A>
    auto rows(std::string_view sql, F &&read, const A &...args)
        -> Result<std::vector<std::invoke_result_t<F &, Statement &>>>;
    // `read(statement)` of the first row; none when there is no row.
    template <class F, class... A>
    auto row(std::string_view sql, F &&read, const A &...args)
        -> Result<std::optional<std::invoke_result_t<F &, Statement &>>>;

    std::int64_t last_insert_rowid() const;
    // Rows changed by the last statement.
    std::int64_t changes() const;
    Result<void> set_busy_timeout_ms(int ms);
    // Whether a transaction or savepoint is open; a batch's read transaction ends first.
    bool in_transaction() const;
    // True when no transaction or savepoint of the caller's is open; a batch's own read
    // transaction does not count, and stays open.
    bool settled() const;
    sqlite3 *raw() const { return db_; }

    // Groups the plain reads (SELECT or WITH) that follow, until the guard ends, into read
    // transactions: the first read begins one and later reads share it. Any other statement,
    // transaction or savepoint ends it first, as does end_reads() (before waiting on anything).
    ReadBatch batch_reads();
    void end_reads();
    // The mark now; equal marks mean no row was written in between.
    Result<ChangeMark> change_mark();

private:
    explicit Connection(sqlite3 *db);
    void close();
    sqlite3 *db_ = nullptr;
    std::shared_ptr<StatementCache> cache_;
};

class Statement {
public:
    Statement(Statement &&other) noexcept;
    Statement &operator=(Statement &&other) noexcept;
    Statement(const Statement &) = delete;
    ~Statement();

    // Parameters are numbered from 1.
    Result<void> bind(int index, std::int64_t v);
    Result<void> bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
    Result<void> bind(int index, std::uint32_t v) { return bind(index, std::int64_t{v}); }
    Result<void> bind(int index, bool v) { return bind(index, std::int64_t{v ? 1 : 0}); }
    Result<void> bind(int index, double v);
    Result<void> bind(int index, std::string_view v);
    Result<void> bind(int index, const std::string &v) { return bind(index, std::string_view(v)); }
    Result<void> bind(int index, const char *v) { return bind(index, std::string_view(v)); }
    Result<void> bind(int index, std::span<const std::uint8_t> v);
    Result<void> bind(int index, const Bytes &v) {
        return bind(index, std::span<const std::uint8_t>(v));
    }
    Result<void> bind(int index, Null);
    template <class T> Result<void> bind(int index, const std::optional<T> &v) {
        return v ? bind(index, *v) : bind(index, Null{});
    }
    template <class... A> Result<void> bind_all(const A &...args) {
        int i = 0;
        Result<void> r;
        ((r ? (r = bind(++i, args), 0) : 0), ...);
        return r;
    }

    // Advances; true when a row is ready, false when done.
    Result<bool> step();
    // Steps to the end.
    Result<void> run();
    // Calls `row(*this)` for every row; `row` may return void or a Result<void> that stops early.
    template <class F> Result<void> each(F &&row);
    // `row(*this)` of the first row, or none when there is no row.
    template <class F> auto first(F &&row) -> Result<std::optional<decltype(row(*this))>>;
    Result<void> reset();

    int column_count() const;
    bool is_null(int col) const;
    // The engine's storage class of the column's value: SQLITE_INTEGER, _FLOAT, _TEXT, _BLOB or
    // _NULL.
    int column_type(int col) const;
    std::int64_t int64(int col) const;
    double real(int col) const;
    std::string text(int col) const;
    // The column's text in the engine's memory: valid until the next step or reset, or another
    // read of the same column.
    std::string_view view(int col) const;
    Bytes blob(int col) const;
    std::optional<std::int64_t> opt_int64(int col) const;
    std::optional<std::string> opt_text(int col) const;
    std::optional<Bytes> opt_blob(int col) const;

private:
    friend class Connection;
    friend class RowLock;
    Statement(sqlite3 *db, sqlite3_stmt *st, std::shared_ptr<StatementCache> cache, std::string key)
        : db_(db), st_(st), cache_(std::move(cache)), key_(std::move(key)) {}
    void drop();
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *st_ = nullptr;
    std::shared_ptr<StatementCache> cache_; // where the statement goes back when dropped
    std::string key_;
};

// Holds the statement's connection's engine mutex while it lives, so that the column reads of a
// row take it only once. Hold it only around reads that run none of our code in between.
class RowLock {
public:
    explicit RowLock(const Statement &row);
    RowLock(const RowLock &) = delete;
    RowLock &operator=(const RowLock &) = delete;
    ~RowLock();

private:
    sqlite3_mutex *mutex_;
};

class ReadBatch {
public:
    ReadBatch(ReadBatch &&other) noexcept;
    ReadBatch &operator=(ReadBatch &&) = delete;
    ~ReadBatch();

private:
    friend class Connection;
    explicit ReadBatch(std::shared_ptr<StatementCache> cache) : cache_(std::move(cache)) {}
    std::shared_ptr<StatementCache> cache_;
};

// "BEGIN IMMEDIATE" ... "COMMIT"; dropped without commit (or after a failed commit) it rolls back.
class Transaction {
public:
    static Result<Transaction> immediate(Connection &conn);
    // A deferred transaction ("BEGIN").
    static Result<Transaction> deferred(Connection &conn);
    Transaction(Transaction &&other) noexcept;
    Transaction &operator=(Transaction &&) = delete;
    ~Transaction();
    Result<void> commit();

private:
    explicit Transaction(Connection *c) : conn_(c) {}
    Connection *conn_;
};

// A named savepoint; dropped without release it rolls back to itself and is released.
class Savepoint {
public:
    static Result<Savepoint> begin(Connection &conn, std::string_view name = "sp");
    Savepoint(Savepoint &&other) noexcept;
    Savepoint &operator=(Savepoint &&) = delete;
    ~Savepoint();
    Result<void> release();
    // Undoes everything since the savepoint began and ends it.
    void rollback();

private:
    Savepoint(Connection *c, std::string name) : conn_(c), name_(std::move(name)) {}
    Connection *conn_;
    std::string name_;
};

template <class... A> Result<void> Connection::run(std::string_view sql, const A &...args) {
    auto st = prepare(sql);
    if (!st)
        return std::unexpected(st.error());
    if (auto r = st->bind_all(args...); !r)
        return r;
    return st->run();
}

template <class... A>
Result<std::optional<std::int64_t>> Connection::query_int(std::string_view sql, const A &...args) {
    auto st = prepare(sql);
    if (!st)
        return std::unexpected(st.error());
    if (auto r = st->bind_all(args...); !r)
        return std::unexpected(r.error());
    auto row = st->step();
    if (!row)
        return std::unexpected(row.error());
    if (!*row)
        return std::optional<std::int64_t>{};
    return st->opt_int64(0);
}

template <class... A>
Result<std::optional<std::string>> Connection::query_text(std::string_view sql, const A &...args) {
    auto st = prepare(sql);
    if (!st)
        return std::unexpected(st.error());
    if (auto r = st->bind_all(args...); !r)
        return std::unexpected(r.error());
    auto row = st->step();
    if (!row)
        return std::unexpected(row.error());
    if (!*row)
        return std::optional<std::string>{};
    return st->opt_text(0);
}

template <class... A> Result<Statement> Connection::query(std::string_view sql, const A &...args) {
    auto st = prepare(sql);
    if (!st)
        return std::unexpected(st.error());
    if (auto r = st->bind_all(args...); !r)
        return std::unexpected(r.error());
    return st;
}

template <class F, class... A>
auto Connection::rows(std::string_view sql, F &&read, const A &...args)
    -> Result<std::vector<std::invoke_result_t<F &, Statement &>>> {
    auto st = query(sql, args...);
    if (!st)
        return std::unexpected(st.error());
    std::vector<std::invoke_result_t<F &, Statement &>> out;
    if (auto r = st->each([&](Statement &s) { out.push_back(read(s)); }); !r)
        return std::unexpected(r.error());
    return out;
}

template <class F, class... A>
auto Connection::row(std::string_view sql, F &&read, const A &...args)
    -> Result<std::optional<std::invoke_result_t<F &, Statement &>>> {
    auto st = query(sql, args...);
    if (!st)
        return std::unexpected(st.error());
    return st->first(read);
}

template <class F> Result<void> Statement::each(F &&row) {
    for (;;) {
        auto more = step();
        if (!more)
            return std::unexpected(more.error());
        if (!*more)
            return {};
        if constexpr (std::is_void_v<decltype(row(*this))>) {
            row(*this);
        } else {
            if (auto r = row(*this); !r)
                return r;
        }
    }
}

template <class F> auto Statement::first(F &&row) -> Result<std::optional<decltype(row(*this))>> {
    auto more = step();
    if (!more)
        return std::unexpected(more.error());
    if (!*more)
        return std::optional<decltype(row(*this))>{};
    return std::optional<decltype(row(*this))>(row(*this));
}

} // namespace db
