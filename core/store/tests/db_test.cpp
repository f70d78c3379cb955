// Statements handed out again for the same text: they start fresh, never share state with a
// copy still in use, follow schema changes, and may outlive their connection. Read batches
// share one read transaction and give way to every write; change marks show any write.
#include "core/store/db.h"
#include "core/testing/test_support.h"
#include "crypto/encoding.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <optional>

namespace {

db::Connection open_with_rows(const test_support::TempDir &dir) {
    auto conn = db::Connection::open(dir / "t.db", true);
    EXPECT_TRUE(conn) << conn.error().text;
    EXPECT_TRUE(conn->exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
    return std::move(*conn);
}

TEST(StatementReuse, ADroppedStatementStartsAgainWithNoBindings) {
    test_support::TempDir dir;
    auto conn = open_with_rows(dir);
    constexpr std::string_view sql = "SELECT x FROM t WHERE ?1 IS NULL OR x > ?1 ORDER BY x";
    {
        auto st = conn.query(sql, std::int64_t{1});
        ASSERT_TRUE(st);
        ASSERT_TRUE(*st->step());
        EXPECT_EQ(st->int64(0), 2); // dropped halfway, with its binding
    }
    // Dropping ended the read: a write from another connection is seen at once.
    auto other = db::Connection::open(dir / "t.db", false);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec("INSERT INTO t VALUES (4)"));

    auto again = conn.prepare(sql);
    ASSERT_TRUE(again);
    std::vector<std::int64_t> seen;
    ASSERT_TRUE(again->each([&](db::Statement &s) { seen.push_back(s.int64(0)); }));
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST(StatementReuse, TwoLiveCopiesOfOneTextAreIndependent) {
    test_support::TempDir dir;
    auto conn = open_with_rows(dir);
    constexpr std::string_view sql = "SELECT x FROM t ORDER BY x";
    auto outer = conn.prepare(sql);
    ASSERT_TRUE(outer);
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    ASSERT_TRUE(outer->each([&](db::Statement &o) -> db::Result<void> {
        auto inner = conn.prepare(sql);
        if (!inner)
            return std::unexpected(inner.error());
        auto first = inner->step();
        if (!first)
            return std::unexpected(first.error());
        pairs.emplace_back(o.int64(0), inner->int64(0));
        return {};
    }));
    EXPECT_EQ(pairs, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 1}, {2, 1}, {3, 1}}));
}

TEST(StatementReuse, FollowsSchemaChangesAndTransactions) {
    test_support::TempDir dir;
    auto conn = open_with_rows(dir);
    auto columns = [&] {
        auto st = conn.prepare("SELECT * FROM t");
        return st ? st->column_count() : -1;
    };
    EXPECT_EQ(columns(), 1);
    ASSERT_TRUE(conn.exec("ALTER TABLE t ADD COLUMN y TEXT"));
    EXPECT_EQ(columns(), 2);

    // The same BEGIN and ROLLBACK texts serve transaction after transaction.
    for (int i = 0; i < 3; ++i) {
        auto tx = db::Transaction::immediate(conn);
        ASSERT_TRUE(tx) << tx.error().text;
        ASSERT_TRUE(conn.run("INSERT INTO t (x) VALUES (?1)", i + 10));
    }
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(*conn.query_int("SELECT count(*) FROM t"), 3);
}

TEST(StatementReuse, AStatementMayOutliveItsConnection) {
    test_support::TempDir dir;
    std::optional<db::Statement> kept;
    {
        auto conn = open_with_rows(dir);
        auto st = conn.prepare("SELECT x FROM t");
        ASSERT_TRUE(st);
        kept.emplace(std::move(*st));
        auto spare = conn.prepare("SELECT count(*) FROM t"); // goes back to the cache
        ASSERT_TRUE(spare);
    }
    kept.reset(); // finalized, not kept by a closed connection
    SUCCEED();
}

TEST(StatementReuse, BadTextIsRefusedEveryTime) {
    test_support::TempDir dir;
    auto conn = open_with_rows(dir);
    for (int i = 0; i < 2; ++i) {
        auto st = conn.prepare("SELEC x FROM t");
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().text.find("syntax error"), std::string::npos) << st.error().text;
    }
}

// ---- read batches and change marks ----

// A WAL file with rows, so that another connection may write while a read is open.
struct TwoConnections {
    test_support::TempDir dir;
    db::Connection conn = open_with_rows(dir);
    db::Connection other = [this] {
        EXPECT_TRUE(conn.exec("PRAGMA journal_mode=WAL"));
        auto c = db::Connection::open(dir / "t.db", false);
        EXPECT_TRUE(c) << c.error().text;
        EXPECT_TRUE(c->set_busy_timeout_ms(0));
        return std::move(*c);
    }();
    std::int64_t count() { return conn.query_int("SELECT count(*) FROM t")->value_or(-1); }
    db::ChangeMark mark() {
        auto m = conn.change_mark();
        EXPECT_TRUE(m) << m.error().text;
        return m ? *m : db::ChangeMark{};
    }
};

TEST(ReadBatch, ReadsShareOneSnapshotUntilTheBatchEnds) {
    TwoConnections c;
    {
        auto reads = c.conn.batch_reads();
        EXPECT_EQ(c.count(), 3);
        EXPECT_TRUE(c.conn.settled());
        ASSERT_TRUE(c.other.exec("INSERT INTO t VALUES (4)"));
        EXPECT_EQ(c.count(), 3); // still the batch's snapshot
        ASSERT_TRUE(c.conn.change_mark());
        EXPECT_EQ(c.count(), 3); // the mark's read shares it too
        c.conn.end_reads();
        EXPECT_EQ(c.count(), 4); // a new read transaction
        ASSERT_TRUE(c.other.exec("INSERT INTO t VALUES (5)"));
        EXPECT_EQ(c.count(), 4);
    }
    EXPECT_EQ(c.count(), 5);
    ASSERT_TRUE(c.other.exec("INSERT INTO t VALUES (6)"));
    EXPECT_EQ(c.count(), 6); // outside a batch each read is its own
}

TEST(ReadBatch, AWriteEndsTheReadAndIsCommittedAtOnce) {
    TwoConnections c;
    auto reads = c.conn.batch_reads();
    EXPECT_EQ(c.count(), 3);
    ASSERT_TRUE(c.other.exec("INSERT INTO t VALUES (4)"));
    // The write sees the newest rows, not the batch's snapshot, and needs no commit of ours.
    ASSERT_TRUE(c.conn.run("UPDATE t SET x = x + 10"));
    EXPECT_EQ(c.conn.changes(), 4);
    EXPECT_FALSE(c.conn.in_transaction());
    EXPECT_EQ(c.other.query_int("SELECT min(x) FROM t")->value_or(-1), 11);
    // Another connection may write again while no read is open.
    ASSERT_TRUE(c.other.exec("INSERT INTO t VALUES (5)"));
    EXPECT_EQ(c.count(), 5);
}

TEST(ReadBatch, TransactionsAndSavepointsInsideABatchWorkAsAlone) {
    TwoConnections c;
    auto reads = c.conn.batch_reads();
    EXPECT_EQ(c.count(), 3);
    {
        auto tx = db::Transaction::immediate(c.conn);
        ASSERT_TRUE(tx) << tx.error().text;
        EXPECT_FALSE(c.conn.settled());
        ASSERT_TRUE(c.conn.run("INSERT INTO t VALUES (4)"));
        EXPECT_EQ(c.count(), 4); // a read inside the caller's transaction belongs to it
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_TRUE(c.conn.settled());
    EXPECT_EQ(c.other.query_int("SELECT count(*) FROM t")->value_or(-1), 4);
    {
        auto tx = db::Transaction::immediate(c.conn);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(c.conn.run("INSERT INTO t VALUES (5)"));
    } // rolled back
    EXPECT_EQ(c.count(), 4);
    {
        auto sp = db::Savepoint::begin(c.conn);
        ASSERT_TRUE(sp);
        EXPECT_FALSE(c.conn.settled());
        ASSERT_TRUE(c.conn.run("DELETE FROM t"));
        EXPECT_EQ(c.count(), 0);
        sp->rollback();
    }
    EXPECT_EQ(c.count(), 4);
    EXPECT_FALSE(c.conn.in_transaction());
    // A schema change through exec ends the read too.
    EXPECT_EQ(c.count(), 4);
    ASSERT_TRUE(c.conn.exec("CREATE TABLE u (y INTEGER)"));
    ASSERT_TRUE(c.other.exec("INSERT INTO u VALUES (1)"));
    EXPECT_EQ(c.conn.query_int("SELECT count(*) FROM u")->value_or(-1), 1);
}

TEST(ReadBatch, NestedBatchesKeepTheReadUntilTheOuterEnds) {
    TwoConnections c;
    std::optional<db::ReadBatch> outer(c.conn.batch_reads());
    EXPECT_EQ(c.count(), 3);
    {
        auto inner = c.conn.batch_reads();
        EXPECT_EQ(c.count(), 3);
    }
    ASSERT_TRUE(c.other.exec("INSERT INTO t VALUES (4)"));
    EXPECT_EQ(c.count(), 3);
    outer.reset();
    EXPECT_EQ(c.count(), 4);
}

TEST(ReadBatch, ABatchMayOutliveItsConnection) {
    test_support::TempDir dir;
    std::optional<db::ReadBatch> kept;
    {
        auto conn = open_with_rows(dir);
        kept.emplace(conn.batch_reads());
        ASSERT_TRUE(conn.query_int("SELECT count(*) FROM t"));
    }
    kept.reset();
    auto again = db::Connection::open(dir / "t.db", false);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->exec("INSERT INTO t VALUES (4)")); // no lock was left behind
}

TEST(ChangeMark, StaysWhileNothingIsWrittenAndMovesOnAnyWrite) {
    TwoConnections c;
    auto mark = [&] { return c.mark(); };
    const auto start = mark();
    // Reads, empty transactions and writes that change no row leave it.
    EXPECT_EQ(c.count(), 3);
    {
        auto tx = db::Transaction::immediate(c.conn);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(c.conn.run("UPDATE t SET x = 0 WHERE x > 100"));
        ASSERT_TRUE(c.conn.run("DELETE FROM t WHERE x > 100"));
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(mark(), start);

    // Each of these moves it.
    struct Case {
        const char *what;
        std::function<void()> write;
    };
    const Case cases[] = {
        {"a write of its own", [&] { ASSERT_TRUE(c.conn.run("INSERT INTO t VALUES (7)")); }},
        {"a rolled-back write",
         [&] {
             auto tx = db::Transaction::immediate(c.conn);
             ASSERT_TRUE(tx);
             ASSERT_TRUE(c.conn.run("DELETE FROM t"));
         }},
        {"a statement run by exec", [&] { ASSERT_TRUE(c.conn.exec("CREATE TABLE v (z)")); }},
        {"another connection's commit",
         [&] { ASSERT_TRUE(c.other.exec("INSERT INTO t VALUES (8)")); }},
    };
    for (const auto &k : cases) {
        const auto before = mark();
        k.write();
        EXPECT_NE(mark(), before) << k.what;
    }
}

TEST(ChangeMark, InsideAReadBatchItIsReadOncePerReadAndStillSeesEveryChange) {
    TwoConnections c;
    auto mark = [&] { return c.mark(); };
    auto reads = c.conn.batch_reads();
    const auto first = mark();
    EXPECT_EQ(c.count(), 3);
    // Another connection's commit is out of the read's sight, and so out of the mark's.
    ASSERT_TRUE(c.other.exec("INSERT INTO t VALUES (4)"));
    EXPECT_EQ(mark(), first);
    EXPECT_EQ(c.count(), 3);
    // Once the read ends, the next mark sees it.
    c.conn.end_reads();
    const auto second = mark();
    EXPECT_NE(second, first);
    EXPECT_EQ(c.count(), 4);
    // A write of its own ends the read and moves the mark; so does a commit seen after it.
    ASSERT_TRUE(c.conn.run("INSERT INTO t VALUES (5)"));
    const auto third = mark();
    EXPECT_NE(third, second);
    EXPECT_EQ(mark(), third);
    ASSERT_TRUE(c.other.exec("INSERT INTO t VALUES (6)"));
    c.conn.end_reads();
    EXPECT_NE(mark(), third);
    EXPECT_EQ(c.count(), 6);
}

} // namespace

namespace {

// A key given as raw bytes is the same key as the PRAGMA's "x'{hex}'" form, either way round.
TEST(RawKey, MatchesThePragmaFormAndRefusesAnotherKey) {
    test_support::TempDir dir;
    const auto path = dir / "keyed.db";
    const auto key = test_support::key();
    {
        auto c = db::Connection::open(path, true);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->key(key));
        ASSERT_TRUE(c->exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('kept');"));
    }
    {
        auto c = db::Connection::open(path, false);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->exec("PRAGMA key = \"x'" + encoding::hex(key) + "'\";"));
        auto v = c->query_text("SELECT v FROM t");
        ASSERT_TRUE(v) << v.error().text;
        EXPECT_EQ(*v, std::optional<std::string>("kept"));
    }
    auto other = key;
    other[0] ^= 1;
    auto c = db::Connection::open(path, false);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->key(other));
    auto refused = c->query_text("SELECT v FROM t");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, SQLITE_NOTADB);
}

} // namespace
