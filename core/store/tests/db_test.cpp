// Statements handed out again for the same text: they start fresh, never share state with a
// copy still in use, follow schema changes, and may outlive their connection.
#include "core/store/db.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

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

} // namespace
