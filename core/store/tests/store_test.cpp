/*
 * Stores are created in temporary directories and reopened, to check what Store::open accepts,
 * what it leaves untouched and which connection settings it applies. The page cache tests follow a
 * size from the setting to the live connection, across reopening and into reader connections. The
 * later tests use an open store's connection to check transactions, savepoints and the query
 * helpers. Where a test reads the file or opens the store again, an inner scope usually closes the
 * first store beforehand.
 */
#include "core/store/store.h"

#include "core/store/migrate.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

namespace {

using store::Store;
using store::StoreError;
using test_support::TempDir;

TEST(StoreOpen, CreateReopenAndWrongKey) {
    TempDir dir;
    auto path = dir / "store.db";
    {
        // The last argument tells whether the store must exist: false creates one and refuses an
        // existing file, true opens one and refuses a missing file.
        auto s = Store::open(path, test_support::key(1), false);
        ASSERT_TRUE(s) << s.error().message();
        ASSERT_TRUE(s->conn().exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (7)"));
    }
    // Read after the first store has closed, so a difference later could only come from the
    // attempt with the wrong key.
    auto before = test_support::read_file(path);
    auto wrong = Store::open(path, test_support::key(2), true);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), StoreError::Kind::WrongKey);
    EXPECT_EQ(test_support::read_file(path), before);

    auto again = Store::open(path, test_support::key(1), true);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again->conn().query_int("SELECT x FROM t"), 7);
    // Write-ahead logging and the schema version are in place after reopening, without the caller
    // asking for them.
    EXPECT_EQ(*again->conn().query_text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(*again->conn().query_int("PRAGMA user_version"), store::schema_version);
}

TEST(StoreOpen, FileIsEncrypted) {
    TempDir dir;
    auto path = dir / "store.db";
    {
        auto s = Store::open(path, test_support::key(), false);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->conn().exec("CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('secret-text')"));
        // Moves the pages from the write-ahead log into the main file. If the row were still in
        // the log, the search below would find nothing and prove nothing.
        ASSERT_TRUE(s->conn().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    auto bytes = test_support::read_file(path);
    ASSERT_GE(bytes.size(), 16u);
    std::string head(bytes.begin(), bytes.begin() + 16);
    // A plain SQLite file starts with these 16 bytes, the last of them zero. The explicit length
    // keeps that zero: without it the string would have 15 characters and could never equal head.
    EXPECT_NE(head, std::string("SQLite format 3\0", 16));
    std::string all(bytes.begin(), bytes.end());
    EXPECT_EQ(all.find("secret-text"), std::string::npos);
}

TEST(StoreOpen, ForeignFilesGiveWrongKeyAndStayUnchanged) {
    TempDir dir;
    auto plain = dir / "plain.db";
    {
        // Opened without a key, so this is an ordinary unencrypted database.
        auto c = db::Connection::open(plain, true);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)"));
    }
    auto text = dir / "notes.txt";
    // This file is no database at all. It gives the same WrongKey as the plain database, since
    // neither can be read with the key, and the error's own message names both causes.
    test_support::write_file(text, std::string(5000, 'x'));
    for (const auto& p : {plain, text}) {
        auto before = test_support::read_file(p);
        auto r = Store::open(p, test_support::key(), true);
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error().kind(), StoreError::Kind::WrongKey) << r.error().debug();
        EXPECT_EQ(test_support::read_file(p), before);
    }
}

TEST(StoreOpen, ExistenceRulesTouchNothing) {
    TempDir dir;
    auto missing = dir / "missing.db";
    auto r = Store::open(missing, test_support::key(), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), StoreError::not_found(missing.string()));
    // Opening with the must-exist flag may not leave a new file behind when it fails.
    EXPECT_FALSE(std::filesystem::exists(missing));

    auto empty = dir / "empty.db";
    // Even a file of zero bytes counts as existing, so creating over it is refused and its size
    // stays 0. SQLite itself would take an empty file for a new database.
    test_support::write_file(empty, "");
    auto e = Store::open(empty, test_support::key(), false);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), StoreError::already_exists(empty.string()));
    EXPECT_EQ(std::filesystem::file_size(empty), 0u);

    // A dangling link has no readable metadata, so it counts as no file.
    auto link = dir / "link.db";
    std::filesystem::create_symlink(dir / "nowhere", link);
    auto l = Store::open(link, test_support::key(), true);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().kind(), StoreError::Kind::NotFound);
}

TEST(StoreOpen, ForeignKeysAreEnforced) {
    TempDir dir;
    auto s = Store::open(dir / "store.db", test_support::key(), false);
    ASSERT_TRUE(s);
    auto& c = s->conn();
    // Only the message id and the room vary. The other columns are fixed, so a failure comes from
    // the room.
    const char* insert = "INSERT INTO messages (id, room, author, author_kind, sent_at, text) "
                         "VALUES (?1, ?2, 'p/d', 'person', 1, 'hi')";
    // SQLite checks foreign keys only on connections that turn them on, so this failure shows that
    // the store's connection does.
    auto orphan = c.run(insert, "m1", "no-such-room");
    ASSERT_FALSE(orphan);
    EXPECT_EQ(StoreError(orphan.error()).message(), "store: FOREIGN KEY constraint failed");
    ASSERT_TRUE(c.run("INSERT INTO rooms (id, name) VALUES (?1, ?1)", "r1"));
    ASSERT_TRUE(c.run(insert, "m1", "r1"));
    // Deleting a room that still has a message fails; the message is not deleted along with it.
    EXPECT_FALSE(c.run("DELETE FROM rooms WHERE id = ?1", "r1"));
    EXPECT_EQ(*c.query_int("SELECT count(*) FROM rooms"), 1);
}

// The page cache in MiB as the connection has it (a negative cache_size counts KiB).
std::int64_t cache_mb(Store &s) {
    // For example, a cache_size of -65536 gives 64. If the query returns no row the result is 0,
    // which is outside the allowed sizes and so fails the comparisons.
    return -s.conn().query_int("PRAGMA cache_size")->value_or(0) / 1024;
}

// A new store opens with the default cache; a size set within bounds takes effect at once and
// at every later opening; one out of bounds is refused and changes nothing.
TEST(StoreOpen, PageCacheIsSetAndKeptWithinBounds) {
    TempDir dir;
    auto path = dir / "store.db";
    {
        auto s = Store::open(path, test_support::key(), false);
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(*s->conn().query_int("PRAGMA cache_size"), -store::page_cache_default_mb * 1024);
        EXPECT_EQ(*s->page_cache_mb(), store::page_cache_default_mb);
        struct Case {
            std::int64_t mb;
            bool taken;
        };
        // The order matters. After 64 is taken, four refused sizes must leave it at 64. Then both
        // ends of the range, 1024 and 2, are accepted, and 300 comes last because the reopened
        // store is expected to have it.
        const Case cases[] = {{64, true},    {1, false},   {0, false}, {-64, false},
                              {1025, false}, {1024, true}, {2, true},  {300, true}};
        // The last accepted size, which a refused one must leave in force.
        std::int64_t now = store::page_cache_default_mb;
        for (const auto &c : cases) {
            SCOPED_TRACE(c.mb);
            auto r = s->set_page_cache_mb(c.mb);
            if (c.taken) {
                ASSERT_TRUE(r) << r.error().message();
                now = c.mb;
            } else {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error(),
                          StoreError::refused("the page cache is 2 to 1024 MiB, not " +
                                              std::to_string(c.mb) + "; nothing was changed"));
            }
            // Checks the live connection and the size the store reports, so the two cannot drift
            // apart unnoticed.
            EXPECT_EQ(cache_mb(*s), now);
            EXPECT_EQ(*s->page_cache_mb(), now);
        }
    }
    auto again = Store::open(path, test_support::key(), true);
    ASSERT_TRUE(again) << again.error().message();
    // A fresh connection starts with a cache size of its own, so 300 must have been read back from
    // the store.
    EXPECT_EQ(cache_mb(*again), 300);
}

// A reading connection sizes its cache from the setting too: the default until one is set, the
// size set from then on.
TEST(StoreOpen, ReaderPageCacheFollowsTheSetting) {
    TempDir dir;
    auto s = Store::open(dir / "store.db", test_support::key(), false);
    ASSERT_TRUE(s) << s.error().message();
    // 0 stands for no size set yet. It has to come first, since nothing in the loop removes a size
    // once it is set.
    for (std::int64_t mb : {std::int64_t{0}, std::int64_t{6}, std::int64_t{300}}) {
        SCOPED_TRACE(mb);
        if (mb != 0)
            ASSERT_TRUE(s->set_page_cache_mb(mb));
        // A new reader is opened after each change, so the test covers the size at opening and not
        // that of a reader already open.
        auto reader = s->open_reader();
        ASSERT_TRUE(reader) << reader.error().message();
        EXPECT_EQ(cache_mb(*reader), mb == 0 ? store::page_cache_default_mb : mb);
    }
}

// A value stored by other means is brought into bounds when the store opens; anything but a
// whole number gives the default, and the store opens all the same.
TEST(StoreOpen, PageCacheSettingIsClampedWhereRead) {
    TempDir dir;
    auto path = dir / "store.db";
    // Creates the store and closes it at once, since the result is not kept. The loop then opens
    // it as an existing file.
    ASSERT_TRUE(Store::open(path, test_support::key(), false));
    struct Case {
        std::string stored;
        std::int64_t mb;
    };
    // Whole numbers are moved to the nearest bound: 1 and -7 become 2, while 5000 and 2^64 - 1,
    // which is too big for a signed 64-bit number, become 1024. A quoted number, a fraction, null,
    // an array and broken JSON all give the default.
    const Case cases[] = {
        {"1", 2},
        {"-7", 2},
        {"5000", 1024},
        {"18446744073709551615", 1024},
        {"512", 512},
        {"\"256\"", store::page_cache_default_mb},
        {"64.5", store::page_cache_default_mb},
        {"null", store::page_cache_default_mb},
        {"[512]", store::page_cache_default_mb},
        {"not json", store::page_cache_default_mb},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        {
            auto s = Store::open(path, test_support::key(), true);
            ASSERT_TRUE(s);
            // Goes around set_page_cache_mb, which would refuse the sizes out of range. The row
            // stays from one case to the next, so the insert must be able to overwrite it.
            ASSERT_TRUE(s->conn().run("INSERT INTO local_settings (name, value) VALUES "
                                      "('store.page_cache_mb', ?1) ON CONFLICT(name) DO UPDATE "
                                      "SET value = excluded.value",
                                      c.stored));
        }
        auto s = Store::open(path, test_support::key(), true);
        ASSERT_TRUE(s) << s.error().message();
        // The setting is applied while opening, so it shows in this second store and not in the
        // one that wrote it.
        EXPECT_EQ(cache_mb(*s), c.mb);
        EXPECT_EQ(*s->page_cache_mb(), c.mb);
    }
}

TEST(StoreOpen, FilesDirOfPath) {
    // The result is a "files" directory beside the store file. A bare file name has no parent
    // directory, and "." takes its place.
    EXPECT_EQ(store::files_dir_of("/data/quendal/store.db"), "/data/quendal/files");
    EXPECT_EQ(store::files_dir_of("store.db"), std::filesystem::path("./files"));
    EXPECT_EQ(store::files_dir_of("a/b.db"), "a/files");
}

TEST(StoreError, DisplayAndDebugForms) {
    struct Case {
        StoreError e;
        std::string display, debug;
    };
    // The display form is a sentence for people, while the debug form names the kind and quotes
    // its fields. Quotes inside a text are escaped in the debug form only.
    const Case cases[] = {
        {StoreError::not_found("/x/s.db"), "no store at /x/s.db", "NotFound(\"/x/s.db\")"},
        {StoreError::already_exists("/x"), "a file already exists at /x; not creating a store over it",
         "AlreadyExists(\"/x\")"},
        {StoreError::wrong_key(),
         "the key does not open this store (or the file is not a quendal store); nothing was "
         "changed",
         "WrongKey"},
        {StoreError::refused("no \"such\" room"), "refused: no \"such\" room",
         "Refused(\"no \\\"such\\\" room\")"},
        {StoreError::stuck("r1", 42, "bad commit"),
         "room r1 is stuck at place 42: a key change this device cannot follow (bad commit)",
         "Stuck { room: \"r1\", seq: 42, why: \"bad commit\" }"},
        {StoreError::db("disk I/O error"), "store: disk I/O error", "Db(\"disk I/O error\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.message(), c.display);
        EXPECT_EQ(c.e.debug(), c.debug);
    }
}

TEST(Transactions, RollBackUnlessCommitted) {
    TempDir dir;
    auto s = Store::open(dir / "store.db", test_support::key(), false);
    ASSERT_TRUE(s);
    auto& c = s->conn();
    ASSERT_TRUE(c.exec("CREATE TABLE t (x INTEGER UNIQUE)"));
    {
        // The statements run on the connection, not on tx. They belong to the transaction because
        // it is open on the same connection, and tx only decides how it ends.
        auto tx = db::Transaction::immediate(c);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(c.run("INSERT INTO t VALUES (?1)", 1));
    }  // dropped: rolled back
    EXPECT_EQ(*c.query_int("SELECT count(*) FROM t"), 0);
    {
        auto tx = db::Transaction::immediate(c);
        ASSERT_TRUE(c.run("INSERT INTO t VALUES (?1)", 1));
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(*c.query_int("SELECT count(*) FROM t"), 1);
    {
        auto tx = db::Transaction::immediate(c);
        ASSERT_TRUE(c.run("INSERT INTO t VALUES (?1)", 2));
        {
            auto sp = db::Savepoint::begin(c, "entry");
            ASSERT_TRUE(sp);
            ASSERT_TRUE(c.run("INSERT INTO t VALUES (?1)", 3));
            // The failed insert undoes just itself. The 3 before it goes because the savepoint is
            // dropped without being released, and the outer transaction stays usable.
            EXPECT_FALSE(c.run("INSERT INTO t VALUES (?1)", 1));  // unique violation
        }  // savepoint dropped: 3 undone, 2 kept
        ASSERT_TRUE(tx->commit());
    }
    // The inner query fixes the order of the joined numbers: 1 from the second block and 2 from
    // the third.
    EXPECT_EQ(*c.query_text("SELECT group_concat(x) FROM (SELECT x FROM t ORDER BY x)"), "1,2");
}

TEST(Transactions, FailedCommitRollsBack) {
    TempDir dir;
    auto s = Store::open(dir / "store.db", test_support::key(), false);
    ASSERT_TRUE(s);
    auto& c = s->conn();
    // The deferred reference lets the row go in without a parent, so the failure comes from COMMIT
    // and not from the insert.
    ASSERT_TRUE(c.exec("CREATE TABLE p (id INTEGER PRIMARY KEY);"
                       "CREATE TABLE ch (p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"));
    auto tx = db::Transaction::immediate(c);
    ASSERT_TRUE(c.run("INSERT INTO ch VALUES (?1)", 9));  // checked only at COMMIT
    auto r = tx->commit();
    ASSERT_FALSE(r);
    // SQLite leaves the transaction open when COMMIT fails on a deferred foreign key. So commit()
    // has to roll back itself, or the connection would stay inside the transaction and still see
    // the row.
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(*c.query_int("SELECT count(*) FROM ch"), 0);
}

}  // namespace

namespace {

TEST(Queries, EachAndFirstReadBoundRows) {
    test_support::TempDir dir;
    auto s = store::Store::open(dir / "store.db", test_support::key(), false);
    ASSERT_TRUE(s);
    auto& c = s->conn();
    ASSERT_TRUE(c.exec("CREATE TABLE q (k TEXT, v INTEGER)"));
    // Gives 0 and 2 the key "even", and 1 and 3 the key "odd".
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(c.run("INSERT INTO q VALUES (?1, ?2)", i % 2 ? "odd" : "even", i));
    auto st = c.query("SELECT v FROM q WHERE k = ?1 ORDER BY v", "odd");
    ASSERT_TRUE(st);
    std::vector<std::int64_t> seen;
    ASSERT_TRUE(st->each([&](db::Statement& r) { seen.push_back(r.int64(0)); }));
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 3}));

    // Finding no row is a success that holds nullopt, so a caller can tell it from a query that
    // failed.
    auto none = c.query("SELECT v FROM q WHERE k = ?1", "none");
    auto got = none->first([](db::Statement& r) { return r.int64(0); });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::nullopt);

    // A row function that fails stops the walk and its error comes back.
    auto all = c.query("SELECT v FROM q ORDER BY v");
    int calls = 0;
    // Fails on the second of four rows, so calls must stop at 2. The row function may return a
    // Result, as here, or nothing, as in the walk above.
    auto stopped = all->each([&](db::Statement&) -> db::Result<void> {
        if (++calls == 2) return std::unexpected(db::Error{1, "stop"});
        return {};
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text, "stop");
    EXPECT_EQ(calls, 2);
    // An unknown column is reported by query() itself, before any row is asked for.
    EXPECT_FALSE(c.query("SELECT nope FROM q"));
}

}  // namespace

namespace {

TEST(Queries, RowsAndRowMapEveryRowOrTheFirst) {
    test_support::TempDir dir;
    auto s = store::Store::open(dir / "store.db", test_support::key(), false);
    ASSERT_TRUE(s);
    auto& c = s->conn();
    ASSERT_TRUE(c.exec("CREATE TABLE q (k TEXT, v INTEGER); INSERT INTO q VALUES ('a', 1), ('b', 2), ('a', 3)"));
    // The row function comes before the bound values. rows() gives one result for each matching
    // row in query order, and row() gives the first match or nullopt.
    auto all = c.rows("SELECT v FROM q WHERE k = ?1 ORDER BY v", [](db::Statement& r) { return r.int64(0); }, "a");
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (std::vector<std::int64_t>{1, 3}));
    auto one = c.row("SELECT k FROM q WHERE v = ?1", [](db::Statement& r) { return r.text(0); }, 2);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, std::optional<std::string>("b"));
    auto none = c.row("SELECT k FROM q WHERE v = ?1", [](db::Statement& r) { return r.text(0); }, 9);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
    // A statement that cannot be prepared comes back as an error, not as an empty list.
    EXPECT_FALSE(c.rows("SELECT nope FROM q", [](db::Statement& r) { return r.int64(0); }));
}

}  // namespace
