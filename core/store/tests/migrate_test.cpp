#include "core/rooms/group.h"
#include "core/store/kept_copies.h"
#include "core/store/migrate.h"

#include "core/records/message.h"
#include "core/rooms/log_apply.h"
#include "core/rooms/room_check.h"
#include "core/rooms/storage.h"
#include "core/store/store.h"
#include "core/store/wallclock.h"
#include "core/testing/test_support.h"
#include "crypto/crypto.h"
#include "crypto/encoding.h"
#include "mls/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace {

using store::Store;
using store::StoreError;
using test_support::TempDir;

// The path starts at the source directory, not the working directory, so a run that rewrites the
// fixture changes the file in the source tree wherever the test binary is started.
const std::filesystem::path golden_path =
    std::filesystem::path(QUENDAL_SOURCE_DIR) / "core/store/tests/fixtures/schema-60.txt";

std::vector<std::string> column_names(db::Connection &c, const std::string &table) {
    std::vector<std::string> names;
    auto st = c.prepare("PRAGMA table_info(\"" + table + "\")");
    while (*st->step())
        names.push_back(st->text(1));
    return names;
}

// Makes definitions comparable when they differ in layout alone. A run of whitespace is remembered
// and written as one space when the next character arrives, so it vanishes at both ends of the
// text, after an opening bracket, and before a closing bracket or comma. For example "t (", a line
// break, "a INT,", a line break, "b INT", a line break and ")" become "t (a INT, b INT)".
// Whitespace inside quoted literals is collapsed as well.
std::string collapse_spaces(const std::string &sql) {
    std::string out;
    bool space = false;
    for (char ch : sql) {
        if (ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r') {
            space = true;
            continue;
        }
        if (space && !out.empty() && out.back() != '(' && ch != ')' && ch != ',')
            out += ' ';
        space = false;
        out += ch;
    }
    return out;
}

// Every schema object with its definition, columns, foreign keys and indexes; with `rows`, also
// each table's rows (FTS5's internal tables only by count).
std::string describe(db::Connection &c, bool rows) {
    std::ostringstream out;
    out << "user_version " << c.query_int("PRAGMA user_version")->value_or(-1) << "\n";
    // Sorting by type and name keeps the text independent of the order in which the steps created
    // the objects. The coalesce is needed because the indexes SQLite makes by itself for UNIQUE
    // and PRIMARY KEY have a null definition.
    auto objects = c.prepare(
        "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_master ORDER BY type, name");
    while (*objects->step()) {
        std::string type = objects->text(0), name = objects->text(1), sql = objects->text(3);
        out << type << " " << name << " on " << objects->text(2) << "\n";
        if (!sql.empty())
            out << "  sql " << collapse_spaces(sql) << "\n";
        if (type != "table")
            continue;
        auto cols = c.prepare("PRAGMA table_info(\"" + name + "\")");
        while (*cols->step())
            out << "  column " << cols->int64(0) << " " << cols->text(1)
                << " type=" << cols->text(2) << " notnull=" << cols->int64(3)
                << " default=" << cols->opt_text(4).value_or("none") << " pk=" << cols->int64(5)
                << "\n";
        auto fks = c.prepare("PRAGMA foreign_key_list(\"" + name + "\")");
        while (*fks->step())
            out << "  foreign key " << fks->text(3) << " -> " << fks->text(2) << "(" << fks->text(4)
                << ")\n";
        auto idx = c.prepare("PRAGMA index_list(\"" + name + "\")");
        // The lines are gathered and sorted because index_list returns indexes in SQLite's own
        // internal order, not by name. Without the sort, two equal schemas whose indexes were
        // created in another order would differ in the text.
        std::vector<std::string> lines;
        while (*idx->step()) {
            std::string line = "  index " + idx->text(1) + " unique=" + idx->text(2) +
                               " origin=" + idx->text(3) + " partial=" + idx->text(4) + " (";
            auto info = c.prepare("PRAGMA index_info(\"" + idx->text(1) + "\")");
            bool first = true;
            while (*info->step()) {
                line += (first ? "" : ", ") + info->text(2);
                first = false;
            }
            lines.push_back(line + ")");
        }
        std::sort(lines.begin(), lines.end());
        for (const auto &l : lines)
            out << l << "\n";
        if (!rows)
            continue;
        auto count = *c.query_int("SELECT count(*) FROM \"" + name + "\"");
        out << "  rows " << count.value_or(0) << "\n";
        // FTS5 keeps the data of the table search in tables whose names begin with search_, and
        // their contents are internal blobs. The two ordinary tables with the same prefix are
        // named as exceptions; another ordinary table called search_something would be described
        // by its count alone until it is added here.
        bool fts_internal =
            name.starts_with("search_") && name != "search_files" && name != "search_rows";
        if (fts_internal || count.value_or(0) == 0)
            continue;
        // Builds one expression that joins the columns of a row. quote() turns each value into an
        // SQL literal, which keeps text, numbers and blobs apart and, above all, turns a null into
        // the word NULL; a bare null would make the whole joined row null. A row of 1, null and
        // x'01' prints as 1|NULL|X'01'.
        std::string select = "SELECT ";
        auto names = column_names(c, name);
        for (std::size_t i = 0; i < names.size(); ++i)
            select += (i ? " || '|' || " : "") + std::string("quote(\"") + names[i] + "\")";
        // Ordering by rowid gives a fixed order for any table, but it needs a table that has a
        // rowid. Empty tables have been skipped by this point, so a WITHOUT ROWID table matters
        // here once it holds rows.
        auto all = c.prepare(select + " FROM \"" + name + "\" ORDER BY rowid");
        while (*all->step())
            out << "  row " << all->text(0) << "\n";
    }
    return out.str();
}

// A line break at the very end adds no empty line, so "a\nb\n" and "a\nb" both give two lines.
// Texts that differ in that last break alone therefore produce an empty diff.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// A line diff: "-" lines only expected, "+" lines only actual, with the line numbers.
std::string diff(const std::string &expected, const std::string &actual) {
    auto a = lines_of(expected), b = lines_of(actual);
    // Cell i, j holds the length of the longest common subsequence of a from line i and b from
    // line j. The extra row and column stay zero and stand for the ends of the texts; filling from
    // the back means the neighbours a cell reads are already done. Time and memory grow with the
    // product of the two line counts.
    std::vector<std::vector<int>> lcs(a.size() + 1, std::vector<int>(b.size() + 1));
    for (std::size_t i = a.size(); i-- > 0;)
        for (std::size_t j = b.size(); j-- > 0;)
            lcs[i][j] =
                a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    std::ostringstream out;
    std::size_t i = 0, j = 0;
    // Walks both texts forward and drops the line whose loss keeps the longer common rest. With a
    // = x, y and b = x, z, y, the x lines match; then skipping z keeps a common rest of 1 and
    // skipping y keeps 0, so "+2: z" is printed and the y lines match. A tie prints the added line
    // first. The end checks come before the table look-ups, so no index passes the last row or
    // column.
    while (i < a.size() || j < b.size()) {
        if (i < a.size() && j < b.size() && a[i] == b[j]) {
            ++i, ++j;
        } else if (j < b.size() && (i == a.size() || lcs[i][j + 1] >= lcs[i + 1][j])) {
            out << "+" << (j + 1) << ": " << b[j] << "\n";
            ++j;
        } else {
            out << "-" << (i + 1) << ": " << a[i] << "\n";
            ++i;
        }
    }
    return out.str();
}

// Takes the bytes one for one, with no translation of line endings, to match the binary mode in
// which the fixture is written.
std::string read_text(const std::filesystem::path &p) {
    auto bytes = test_support::read_file(p);
    return {bytes.begin(), bytes.end()};
}

// A keyed database in write-ahead mode, as Store::open prepares it before migrating.
db::Connection raw_connection(const std::filesystem::path &path, bool create) {
    // The key has to be set before anything else touches the file, and asking for the journal mode
    // already does. The hex form hands over the key as bytes, not as a passphrase.
    auto c = db::Connection::open(path, create);
    EXPECT_TRUE(c);
    EXPECT_TRUE(c->exec("PRAGMA key = \"x'" + encoding::hex(test_support::key()) + "'\";"));
    EXPECT_TRUE(c->query_text("PRAGMA journal_mode = WAL"));
    return std::move(*c);
}

// The real dependencies: the first tells a step after 36 who is a member of a room, and the second
// creates and updates the MLS tables. Tests that need a fixed membership or a failing MLS part
// build their own pair.
store::MigrationDeps store_deps() {
    return {store::stored_members, rooms::migrate_mls};
}

// A new database migrated only up to `last_step`, as an older program left it.
db::Connection store_at(const std::filesystem::path &path, std::int64_t last_step,
                        const store::MigrationDeps &deps = store_deps()) {
    auto c = raw_connection(path, true);
    // The checks in this helper are EXPECT because ASSERT returns from the function without a
    // value, so it compiles only in functions returning void. A failure here is reported, and the
    // test goes on with the connection it gets.
    auto r = store::testing::migrate_schema_until(c, deps, last_step);
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_EQ(*c.query_int("PRAGMA user_version"), last_step);
    return c;
}

// Runs whatever steps the file still lacks. The last argument is true throughout these tests for a
// file that already exists and false for a new one.
Store reopen(const std::filesystem::path &path) {
    auto s = Store::open(path, test_support::key(), true);
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
}

std::int64_t version_of(db::Connection &c) {
    return c.query_int("PRAGMA user_version")->value_or(-1);
}

// The type is part of the condition because tables and indexes share one name space in SQLite.
// FailingStepLeavesTheOldVersion relies on this: an index named role_failed is present there and
// must not count as the table.
bool has_table(db::Connection &c, const std::string &name) {
    return c.query_int("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", name)
        ->has_value();
}

// Replaces the clock of the whole process for as long as the object lives, so code under test
// reads a known time. Two of them must not overlap, because the destructor of the inner one also
// removes the clock of the outer one.
class FixedClock {
public:
    explicit FixedClock(std::int64_t ms) {
        wallclock::set_clock_for_tests([ms] { return ms; });
    }
    // Handing over an empty function takes the fixed clock away even when an ASSERT leaves the
    // test early, so later tests do not see its time.
    ~FixedClock() { wallclock::set_clock_for_tests({}); }
};

// The description includes rows, so the rows that the steps themselves insert are pinned too. Such
// rows must therefore hold nothing that changes from run to run, such as a time or a random value.
TEST(Schema, NewStoreMatchesGoldenDescription) {
    TempDir dir;
    auto s = Store::open(dir / "store.db", test_support::key(), false);
    ASSERT_TRUE(s) << s.error().message();
    std::string actual = describe(s->conn(), true);
    // The mere presence of the variable counts, so setting it to 0 also rewrites the fixture. The
    // test then reports itself as skipped, because comparing the new text with itself would prove
    // nothing.
    if (std::getenv("QUENDAL_UPDATE_FIXTURES")) {
        std::ofstream(golden_path, std::ios::binary) << actual;
        GTEST_SKIP() << "wrote " << golden_path;
    }
    ASSERT_TRUE(std::filesystem::exists(golden_path))
        << golden_path << " is missing; run with QUENDAL_UPDATE_FIXTURES=1 to write it";
    std::string expected = read_text(golden_path);
    // A plain comparison inside EXPECT_TRUE keeps the failure output to the line diff; EXPECT_EQ
    // would print both long texts in full.
    EXPECT_TRUE(expected == actual)
        << "the new store's schema differs from " << golden_path
        << " (- expected, + actual; QUENDAL_UPDATE_FIXTURES=1 rewrites it):\n"
        << diff(expected, actual);
}

TEST(Schema, FtsTableUsesUnicodeTokenizerWithoutDiacritics) {
    TempDir dir;
    auto s = Store::open(dir / "store.db", test_support::key(), false);
    ASSERT_TRUE(s);
    auto &c = s->conn();
    EXPECT_EQ(column_names(c, "search"), (std::vector<std::string>{"body", "message_id", "room",
                                                                   "author", "sent_at", "file"}));
    // The tokenizer folds case and removes accents both when storing and when searching, so this
    // body is kept as creme, brulee, at, the, cafe. The query "creme cafe" then matches, as two
    // bare words must both be present. The value r1 stands in the room column alone, which makes
    // it a fair probe for the unindexed columns.
    ASSERT_TRUE(c.run("INSERT INTO search (body, message_id, room, author, sent_at, file) "
                      "VALUES (?1, 'm1', 'r1', 'a', 5, NULL)",
                      "Crème Brûlée at the café"));
    EXPECT_EQ(*c.query_text("SELECT message_id FROM search WHERE search MATCH ?1", "creme cafe"),
              "m1");
    // Unindexed columns are not searched.
    EXPECT_FALSE(*c.query_text("SELECT message_id FROM search WHERE search MATCH ?1", "r1"));
}

TEST(Schema, ConstraintsRefuseBadRows) {
    TempDir dir;
    auto s = Store::open(dir / "store.db", test_support::key(), false);
    ASSERT_TRUE(s);
    auto &c = s->conn();
    // The room has to exist first, because the accepted message below refers to it and would
    // otherwise fail on its foreign key.
    ASSERT_TRUE(c.exec("INSERT INTO rooms (id, name) VALUES ('r1', 'r1')"));

    struct Case {
        const char *sql;
        bool ok;
    };
    // The statements run in this order on one store, so earlier rows count: the second waiting key
    // change is refused only because the first one is there. Just success or failure is compared,
    // so a refused statement has to be valid apart from the value under test; when a table gains a
    // column, the statements without a column list need it too. The last two cases depend on
    // foreign keys being enforced on this connection.
    const Case cases[] = {
        {"INSERT INTO own_identity VALUES (1, 'p/d', x'01')", true},
        {"INSERT INTO own_identity VALUES (2, 'p/e', x'01')", false},
        {"INSERT INTO account_key VALUES (2, x'01', x'02')", false},
        {"INSERT INTO start_over VALUES (2, 1)", false},
        {"INSERT INTO key_reset_check VALUES (2, 1)", false},
        {"INSERT INTO settings_sync VALUES (2, 1)", false},
        {"INSERT INTO arrived_counter VALUES (2, 1)", false},
        {"INSERT INTO key_changes (person, old_key, new_key, first_seen) VALUES ('p', x'01', "
         "x'02', 1)",
         true},
        // A second waiting change of the same person.
        {"INSERT INTO key_changes (person, old_key, new_key, first_seen) VALUES ('p', x'02', "
         "x'03', 2)",
         false},
        // Accepted ones may stand beside it.
        {"INSERT INTO key_changes (person, old_key, new_key, first_seen, accepted_at) VALUES "
         "('p', x'02', x'03', 2, 3)",
         true},
        {"INSERT INTO key_changes (person, old_key, new_key, first_seen, accepted_at) VALUES "
         "('p', x'03', x'04', 3, 4)",
         true},
        {"INSERT INTO messages (id, room, author, author_kind, sent_at, text) VALUES "
         "('m1', 'r1', 'p/d', 'person', 1, 'hi')",
         true},
        {"INSERT INTO messages (id, room, author, author_kind, sent_at, text) VALUES "
         "('m2', 'r1', 'p/d', 'robot', 1, 'hi')",
         false},
        {"INSERT INTO messages (id, room, author, author_kind, sent_at, text, delivery) VALUES "
         "('m3', 'r1', 'p/d', 'agent', 1, 'hi', 'lost')",
         false},
        {"INSERT INTO messages (id, room, author, author_kind, sent_at, text, review) VALUES "
         "('m4', 'r1', 'p/d', 'agent', 1, 'hi', 'maybe')",
         false},
        {"INSERT INTO outbox (local_id, room, kind, bytes, created_at) VALUES ('o1', 'r1', "
         "'other', x'00', 1)",
         false},
        {"INSERT INTO messages (id, room, author, author_kind, sent_at, text) VALUES "
         "('m5', 'nowhere', 'p/d', 'person', 1, 'hi')",
         false},
        {"INSERT INTO reactions VALUES ('no-message', 'p', ':)')", false},
    };
    for (const auto &k : cases)
        EXPECT_EQ(c.exec(k.sql).has_value(), k.ok) << k.sql;

    // The message was inserted without these four columns, so this reads their defaults: sent, 0,
    // 0 and 0 join to "sent000".
    EXPECT_EQ(*c.query_text("SELECT delivery || deleted || needs_newer || hidden_suspicious FROM "
                            "messages WHERE id = 'm1'"),
              "sent000");
}

// SQLite itself ignores case in column names, but has_column does not, and a part of a name is no
// match either. An unknown table gives a plain false and not an error, whereas a table name that
// contains other SQL gives an error and runs nothing of it, which the surviving rooms table shows.
TEST(Schema, HasColumnComparesNamesExactly) {
    TempDir dir;
    auto s = Store::open(dir / "store.db", test_support::key(), false);
    ASSERT_TRUE(s);
    auto &c = s->conn();
    EXPECT_TRUE(*store::has_column(c, "messages", "hidden_suspicious"));
    EXPECT_FALSE(*store::has_column(c, "messages", "Hidden_Suspicious"));
    EXPECT_FALSE(*store::has_column(c, "messages", "hidden"));
    EXPECT_FALSE(*store::has_column(c, "no_such_table", "id"));
    auto bad = store::has_column(c, "messages); DROP TABLE rooms; --", "id");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(has_table(c, "rooms"));
}

// Every stopping point reaches the same schema as a new store, keeping a room and a message.
TEST(Migration, EveryOlderVersionReachesTheSameSchema) {
    TempDir dir;
    std::string golden;
    {
        auto s = Store::open(dir / "new.db", test_support::key(), false);
        ASSERT_TRUE(s);
        // Rows are left out because the older stores below receive a room and a message that a new
        // store does not have.
        golden = describe(s->conn(), false);
    }
    // Starts at 0, a database on which no step has run, and ends one below the current version. A
    // newly added step is therefore covered from each earlier stopping point without a change
    // here.
    for (int n = 0; n < store::schema_version; ++n) {
        SCOPED_TRACE("stopped after step " + std::to_string(n));
        auto path = dir / ("at-" + std::to_string(n) + ".db");
        {
            auto c = store_at(path, n);
            // After step 0 there are no tables yet, so rows can be added from step 1 on. The
            // statements use columns that exist from that step onward.
            if (n >= 1) {
                ASSERT_TRUE(c.exec("INSERT INTO rooms VALUES ('r1', 'Garden');"
                                   "INSERT INTO messages (id, room, author, author_kind, sent_at, "
                                   "text) VALUES ('m1', 'r1', 'p/d', 'person', 7, 'hello')"));
            }
        }
        auto s = reopen(path);
        auto &c = s.conn();
        std::string actual = describe(c, false);
        EXPECT_TRUE(actual == golden) << diff(golden, actual);
        if (n >= 1) {
            // These three columns are not given in the insert, so the values are the defaults that
            // an old row has to end up with.
            EXPECT_EQ(*c.query_text("SELECT text || '|' || delivery || '|' || deleted || '|' || "
                                    "hidden_suspicious FROM messages WHERE id = 'm1'"),
                      "hello|sent|0|0");
            // The display name is copied only when step 15 was still to come.
            EXPECT_EQ(*c.query_text("SELECT name FROM room_names WHERE room = 'r1'"),
                      n < 15 ? std::optional<std::string>("Garden") : std::nullopt);
        }
        // The counter must start as row 1 with the value 1 whichever step the store came from,
        // including a database that had no tables.
        EXPECT_EQ(*c.query_text("SELECT id || ',' || next FROM arrived_counter"), "1,1");
    }
}

// The person is the part of the identity before the slash, so "p1/laptop" pins the key under "p1".
// The step needs both an identity with a slash and an account key; when either is absent it pins
// nothing and the migration still succeeds.
TEST(Migration, OwnAccountKeyIsPinnedAtStep14) {
    TempDir dir;
    struct Case {
        const char *name;
        const char *identity; // nullptr: no identity row
        bool account_key;
        std::optional<std::string> pinned_person;
    };
    const Case cases[] = {
        {"both", "p1/laptop", true, "p1"},
        {"no-key", "p1/laptop", false, std::nullopt},
        {"no-identity", nullptr, true, std::nullopt},
        {"no-slash", "p1", true, std::nullopt},
    };
    const db::Bytes public_key(32, 0xab);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        auto path = dir / (std::string(k.name) + ".db");
        {
            auto c = store_at(path, 13);
            if (k.identity) {
                ASSERT_TRUE(c.run("INSERT INTO own_identity VALUES (1, ?1, x'0102')", k.identity));
            }
            if (k.account_key) {
                ASSERT_TRUE(c.run("INSERT INTO account_key VALUES (1, x'7b7d', ?1)", public_key));
            }
        }
        auto s = reopen(path);
        auto &c = s.conn();
        EXPECT_EQ(*c.query_int("SELECT count(*) FROM person_keys"), k.pinned_person ? 1 : 0);
        if (!k.pinned_person)
            continue;
        auto st = c.prepare("SELECT person, account_key, first_seen, nickname FROM person_keys");
        ASSERT_TRUE(*st->step());
        EXPECT_EQ(st->text(0), *k.pinned_person);
        EXPECT_EQ(st->blob(1), public_key);
        // The time is stored in milliseconds but comes from a clock read in whole seconds, hence
        // the multiple of 1000. The lower bound catches a value left in seconds, which would be
        // about a thousand times too small.
        EXPECT_EQ(st->int64(2) % 1000, 0);
        EXPECT_GT(st->int64(2), 1'600'000'000'000);
        EXPECT_TRUE(st->is_null(3));
    }
}

// A change that was accepted gets its acceptance time as taken_back_at, and one that is still
// waiting keeps null. The times 10 and 500 differ so that a copy of first_seen would be noticed.
TEST(Migration, ConversionsOfKeyChangesAndProviderColumns) {
    TempDir dir;
    auto path = dir / "store.db";
    {
        auto c = store_at(path, 20);
        ASSERT_TRUE(c.exec(
            "INSERT INTO key_changes (person, old_key, new_key, first_seen, accepted_at) VALUES "
            "('p1', x'01', x'02', 10, 500), ('p2', x'01', x'02', 20, NULL)"));
    }
    auto s = reopen(path);
    EXPECT_EQ(*s.conn().query_text("SELECT group_concat(person || '=' || "
                                   "coalesce(taken_back_at, 'null'), ',') FROM key_changes"),
              "p1=500,p2=null");
}

// SQLite reports an error when ADD COLUMN names a column that exists, so the step has to look
// before it adds. The result "12,0" shows that the existing value was kept and that member_gen,
// which the insert did not set, was still filled with 0.
TEST(Migration, GuardedStepsPassExistingColumns) {
    TempDir dir;
    auto path = dir / "store.db";
    {
        auto c = store_at(path, 28);
        // A store that already has a column that step 29 adds.
        ASSERT_TRUE(c.exec("ALTER TABLE room_roles ADD COLUMN agent_ceiling INTEGER;"
                           "INSERT INTO room_roles (room, owner, admins, at_seq, agent_ceiling) "
                           "VALUES ('r1', 'p1', '[]', 3, 12)"));
    }
    auto s = reopen(path);
    auto &c = s.conn();
    auto cols = column_names(c, "room_roles");
    EXPECT_EQ(std::count(cols.begin(), cols.end(), "agent_ceiling"), 1);
    EXPECT_EQ(*c.query_text("SELECT agent_ceiling || ',' || member_gen FROM room_roles"), "12,0");
}

// Answers membership from a map, so that no MLS groups have to be built. A room that is not in the
// map has no members, which is not an error. The map is copied into the function, but asked is a
// plain pointer and has to outlive the returned dependencies.
store::MigrationDeps fixed_members(std::map<std::string, std::vector<std::string>> by_room,
                                   std::vector<std::string> *asked = nullptr) {
    return {[by_room, asked](db::Connection &,
                             const std::string &room) -> store::Result<std::vector<std::string>> {
                if (asked)
                    asked->push_back(room);
                auto it = by_room.find(room);
                return it == by_room.end() ? std::vector<std::string>{} : it->second;
            },
            rooms::migrate_mls};
}

// Before the step a provider row belongs to an identity; afterwards there is one for each room
// that has this identity as a member. Here a1 is in r1 and r3 and a2 in r2 and r3, which gives
// four rows. The row of a3 disappears because a3 is in no room, and alice/laptop gets none because
// it had no provider.
TEST(Migration, ProvidersBecomeOneRowPerRoomOfMembership) {
    TempDir dir;
    auto path = dir / "store.db";
    const std::string a1 = "alice/agent.0123456789ab.laptop";
    const std::string a2 = "bob/agent.aaaaaaaaaaaa.pc";
    const std::string a3 = "carol/agent.bbbbbbbbbbbb.desk";
    {
        auto c = store_at(path, 36);
        ASSERT_TRUE(c.exec("INSERT INTO rooms VALUES ('r1', 'r1'), ('r2', 'r2'), ('r3', 'r3')"));
        ASSERT_TRUE(c.run("INSERT INTO agent_providers (identity, provider, model, at, outside) "
                          "VALUES (?1, 'claude', 'opus', 100, 1), (?2, 'ollama', NULL, 200, 0), "
                          "(?3, 'api', 'x', 300, 0)",
                          a1, a2, a3));
    }
    // The connection is opened directly because Store::open offers no way to pass other
    // dependencies.
    auto c = raw_connection(path, false);
    std::vector<std::string> asked;
    auto deps =
        fixed_members({{"r1", {"alice/laptop", a1}}, {"r2", {a2}}, {"r3", {a1, a2}}}, &asked);
    ASSERT_TRUE(store::migrate_schema(c, deps));
    EXPECT_EQ(version_of(c), store::schema_version);
    EXPECT_EQ(column_names(c, "agent_providers"),
              (std::vector<std::string>{"room", "identity", "provider", "model", "outside", "at"}));
    // The sorting is done in the inner query because group_concat joins rows in the order in which
    // it receives them.
    EXPECT_EQ(*c.query_text("SELECT group_concat(r, ';') FROM (SELECT room || ',' || identity || "
                            "',' || provider || ',' || coalesce(model, '-') || ',' || outside || "
                            "',' || at AS r FROM agent_providers ORDER BY room, identity)"),
              "r1," + a1 + ",claude,opus,1,100;r2," + a2 + ",ollama,-,0,200;r3," + a1 +
                  ",claude,opus,1,100;r3," + a2 + ",ollama,-,0,200");
    // Each provider row asks every room, in the rooms' order.
    EXPECT_EQ(asked,
              (std::vector<std::string>{"r1", "r2", "r3", "r1", "r2", "r3", "r1", "r2", "r3"}));
    EXPECT_FALSE(has_table(c, "agent_providers_per_room"));
}

TEST(Migration, ProvidersWithoutStoredGroupsAreDroppedAndStoredGroupsStopTheStep) {
    TempDir dir;
    // ASSERT is allowed here because the lambda returns nothing, but it leaves the lambda alone
    // and the calling test continues.
    auto fill = [](db::Connection &c) {
        ASSERT_TRUE(c.exec("INSERT INTO rooms VALUES ('r1', 'r1');"
                           "INSERT INTO agent_providers (identity, provider, model, at) VALUES "
                           "('alice/agent.0123456789ab.laptop', 'claude', NULL, 1)"));
    };
    {
        // The room row exists, but no group is stored for it, so its member list is empty and the
        // provider belongs to no room. Opening succeeds and the row is dropped.
        auto path = dir / "no-groups.db";
        {
            auto c = store_at(path, 36);
            fill(c);
        }
        auto s = reopen(path);
        EXPECT_EQ(*s.conn().query_int("SELECT count(*) FROM agent_providers"), 0);
    }
    {
        // A provider of an agent in a stored group is kept for that room.
        auto path = dir / "real-group.db";
        {
            auto c = store_at(path, 36);
            fill(c);
            // The MLS tables are already there, since store_at runs the MLS migrations along with
            // the schema steps. This builds a real group whose one member carries the same
            // identity as the provider row. The group id is the bytes of the room id r1, which is
            // how the step finds the group of a room.
            rooms::Provider p(c);
            auto pair = p.suite().generate_signature_key_pair();
            ASSERT_TRUE(mls::store_signature_key_pair(p, pair));
            mls::Credential cred;
            cred.credential_type = mls::credential_type::basic;
            std::string id = "alice/agent.0123456789ab.laptop";
            cred.identity.assign(id.begin(), id.end());
            ASSERT_TRUE(mls::Group::create(p, p.suite(), {'r', '1'}, cred, pair.public_key,
                                           rooms::room_leaf_options(1'700'000'000),
                                           rooms::room_group_config()));
        }
        auto s = reopen(path);
        EXPECT_EQ(*s.conn().query_text("SELECT room || ' ' || identity FROM agent_providers"),
                  "r1 alice/agent.0123456789ab.laptop");
    }
    {
        // A stored group that cannot be read stops the step: its members are unknown.
        auto path = dir / "with-group.db";
        {
            auto c = store_at(path, 36);
            fill(c);
            // The blob key spells the room id r1, so the step finds a group for the room, but the
            // stored state does not hold what loading a group needs.
            ASSERT_TRUE(
                c.exec("INSERT INTO mls_group_data VALUES (x'7231', 'group_state', x'7b7d')"));
        }
        auto r = Store::open(path, test_support::key(), true);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with("store: load room: ")) << r.error().message();
        // The raw connection shows the file as the failed open left it; Store::open would try to
        // migrate again. The old version, the old table and its row must all be there, so the
        // failure cost no data.
        auto c = raw_connection(path, false);
        EXPECT_EQ(version_of(c), 36);
        EXPECT_FALSE(has_table(c, "agent_providers_per_room"));
        EXPECT_EQ(*c.query_int("SELECT count(*) FROM agent_providers"), 1);
    }
}

// A zero in the at column means that the link has no date. The step replaces it with the current
// time in milliseconds, while d2 keeps its 123.
TEST(Migration, UndatedDraftLinksGetTheClockAtStep45) {
    TempDir dir;
    auto fill = [](db::Connection &c) {
        ASSERT_TRUE(c.exec("INSERT INTO draft_links (draft, post, at, own) VALUES "
                           "('d1', 'p1', 0, 0), ('d2', NULL, 123, 1)"));
    };
    {
        auto path = dir / "store.db";
        {
            auto c = store_at(path, 44);
            fill(c);
        }
        // The clock is set after the old store has been built, so the fixed time applies to the
        // reopening and therefore to the step under test.
        FixedClock clock(1'700'000'000'123);
        auto s = reopen(path);
        EXPECT_EQ(
            *s.conn().query_text("SELECT group_concat(draft || '=' || at, ',') FROM draft_links"),
            "d1=1700000000123,d2=123");
    }
    {
        auto path = dir / "early.db";
        {
            auto c = store_at(path, 44);
            fill(c);
        }
        // With the clock at -5 there is no usable time, and the step refuses to write one. The
        // error says how far before 1970 the clock is, and the link keeps its zero, so a later
        // open with a good clock can still date it.
        FixedClock clock(-5);
        auto r = Store::open(path, test_support::key(), true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "store: the clock is before 1970: 5 ms before 1970-01-01");
        auto c = raw_connection(path, false);
        EXPECT_EQ(version_of(c), 44);
        EXPECT_FALSE(has_table(c, "kept_drafts"));
        EXPECT_EQ(*c.query_int("SELECT at FROM draft_links WHERE draft = 'd1'"), 0);
    }
}

// The plan SQLite picks for a statement, one line per step.
std::string plan_of(db::Connection &c, const std::string &sql) {
    std::string out;
    // EXPLAIN QUERY PLAN prepares the statement without running it, and column 3 of its result
    // holds the readable text. That wording is SQLite's own, so the plans expected in these tests
    // may need adjusting when SQLite is updated.
    auto st = c.prepare("EXPLAIN QUERY PLAN " + sql);
    while (*st->step())
        out += st->text(3) + "\n";
    return out;
}

// A store left at step 51 gets the message_id indexes of message_files and attachments in place:
// its rows stay, and looking up a message's files and attachments uses them.
TEST(Migration, MessageIdIndexesAreAddedToAnOlderStore) {
    TempDir dir;
    auto path = dir / "store.db";
    {
        auto c = store_at(path, 51);
        ASSERT_TRUE(c.exec(
            "INSERT INTO rooms VALUES ('r1', 'Garden');"
            "INSERT INTO messages (id, room, author, author_kind, sent_at, text) VALUES "
            "('m1', 'r1', 'p/d', 'person', 7, 'hello'), ('m2', 'r1', 'p/d', 'person', 8, 'again');"
            "INSERT INTO message_files (message_id, name, size, mime, file_ref, key, sha256) "
            "VALUES "
            "('m1', 'a.txt', 3, 'text/plain', 'ref-a', 'k', 's'),"
            "('m2', 'b.txt', 4, 'text/plain', 'ref-b', 'k', 's');"
            "INSERT INTO attachments (message_id, name, text) VALUES ('m2', 'note', 'n')"));
        // Checks the starting point first: a full scan proves that the index is not there yet, so
        // the plans after reopening are the work of the migration.
        EXPECT_EQ(plan_of(c, "SELECT name FROM message_files WHERE message_id = 'm1'"),
                  "SCAN message_files\n");
    }
    auto s = reopen(path);
    auto &c = s.conn();
    EXPECT_EQ(version_of(c), store::schema_version);
    EXPECT_EQ(plan_of(c, "SELECT name FROM message_files WHERE message_id = 'm1'"),
              "SEARCH message_files USING INDEX message_files_message (message_id=?)\n");
    EXPECT_EQ(plan_of(c, "SELECT name FROM attachments WHERE message_id = 'm2'"),
              "SEARCH attachments USING INDEX attachments_message (message_id=?)\n");
    EXPECT_EQ(*c.query_text("SELECT group_concat(message_id || ':' || file_ref, ',') FROM "
                            "(SELECT * FROM message_files ORDER BY rowid)"),
              "m1:ref-a,m2:ref-b");
    EXPECT_EQ(*c.query_text("SELECT message_id || ':' || name FROM attachments"), "m2:note");
    // This search goes through the new index, so finding the row shows that the index was filled
    // with rows that were there before it.
    EXPECT_EQ(*c.query_int("SELECT count(*) FROM message_files WHERE message_id = 'm2'"), 1);
}

// Files kept before step 59 are numbered in row order, files not kept are not, and the next
// keeping takes a number above them all.
TEST(Migration, KeptFilesOfAnOlderStoreAreNumbered) {
    TempDir dir;
    auto path = dir / "store.db";
    {
        auto c = store_at(path, 58);
        ASSERT_TRUE(c.exec(
            "INSERT INTO rooms VALUES ('r1', 'Garden');"
            "INSERT INTO messages (id, room, author, author_kind, sent_at, text) VALUES "
            "('m1', 'r1', 'p/d', 'person', 7, 'hello');"
            "INSERT INTO message_files (message_id, name, size, mime, file_ref, key, sha256, "
            "kept_at) VALUES "
            "('m1', 'a.txt', 3, 'text/plain', 'ref-a', 'k', 's', 5),"
            "('m1', 'b.txt', 4, 'text/plain', 'ref-b', 'k', 's', NULL),"
            "('m1', 'c.txt', 4, 'text/plain', 'ref-c', 'k', 's', 6);"));
    }
    auto s = reopen(path);
    auto &c = s.conn();
    // The number is the row's place in the table, not a count of kept files: the rows are 1, 2 and
    // 3, the second is not kept, and so the numbers are 1, none and 3. Gaps do no harm, because
    // readers compare numbers by size.
    EXPECT_EQ(*c.query_text("SELECT group_concat(file_ref || ':' || coalesce(kept_seq, '-'), ',')"
                            " FROM (SELECT * FROM message_files ORDER BY rowid)"),
              "ref-a:1,ref-b:-,ref-c:3");
    // The mark is the highest number given so far, 3. Keeping ref-b now gives it 4 although it is
    // the second row, so a reader that remembered mark 3 and asks for what came after it gets just
    // ref-b.
    EXPECT_EQ(store::kept_copies_mark_in(c).value(), 3u);
    ASSERT_TRUE(s.mark_file_kept("r1", "ref-b", 9));
    EXPECT_EQ(*c.query_int("SELECT kept_seq FROM message_files WHERE file_ref = 'ref-b'"), 4);
    EXPECT_EQ(store::kept_copies_in(c, 3).value(), (std::vector<store::KeptCopy>{{"r1", "ref-b"}}));
}

// A store left at step 52 with queued posts: step 53 gives each queued row the hash of its bytes
// and the outbox the indexes reading looks them up by, and reading the posts back finds them as
// this device's own.
TEST(Migration, QueuedPostsOfAnOlderStoreAreFoundByTheirBytes) {
    TempDir dir;
    auto path = dir / "store.db";
    const store::IncomingCheck no_findings = [](const std::vector<std::string> &) { return false; };
    // Reading's look-up of a queued post by its place or its bytes.
    const std::string own_lookup =
        "SELECT local_id FROM outbox WHERE room = 'r' AND kind = 'message' AND accepted_seq = 3 "
        "UNION ALL SELECT local_id FROM outbox WHERE room = 'r' AND kind = 'message' AND "
        "bytes_hash = x'00' AND bytes = x'00'";
    std::vector<std::vector<std::uint8_t>> sealed;
    {
        // Unlike the tests that stop at a step, this one creates a current store and then takes
        // step 53 back, because queuing real posts goes through Store, which works on the current
        // schema.
        auto opened = Store::open(path, test_support::key(), false);
        ASSERT_TRUE(opened) << opened.error().message();
        auto &s = *opened;
        ASSERT_TRUE(s.create_identity("alice/laptop"));
        ASSERT_TRUE(s.create_room("r", "r"));
        for (int i = 0; i < 3; ++i) {
            message::Post p;
            p.text = "queued " + std::to_string(i);
            auto bytes = s.send_envelope("r", {"p" + std::to_string(i), p}, 1000 + i, no_findings);
            ASSERT_TRUE(bytes) << bytes.error().message();
            sealed.push_back(std::move(*bytes));
        }
        // The outbox as step 52 left it.
        ASSERT_TRUE(s.conn().exec("DROP INDEX outbox_bytes_hash; DROP INDEX outbox_accepted;"
                                  "ALTER TABLE outbox DROP COLUMN bytes_hash;"
                                  "PRAGMA user_version = 52"));
        EXPECT_EQ(plan_of(s.conn(), "SELECT local_id FROM outbox WHERE room = 'r' AND kind = "
                                    "'message' AND bytes = x'00'"),
                  "SCAN outbox\n");
    }
    auto s = reopen(path);
    auto &c = s.conn();
    EXPECT_EQ(version_of(c), store::schema_version);
    // The posts are named p0, p1 and p2, so ordering by local_id returns them in the order they
    // were sent and row i belongs to sealed[i].
    auto rows =
        c.rows("SELECT bytes, bytes_hash FROM outbox ORDER BY local_id", [](db::Statement &st) {
            return std::pair{st.blob(0), st.opt_blob(1)};
        });
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    for (std::size_t i = 0; i < rows->size(); ++i) {
        EXPECT_EQ((*rows)[i].first, sealed[i]);
        EXPECT_EQ((*rows)[i].second, crypto::sha256(sealed[i])) << i;
    }
    EXPECT_EQ(plan_of(c, own_lookup),
              "COMPOUND QUERY\nLEFT-MOST SUBQUERY\nSEARCH outbox USING INDEX outbox_accepted "
              "(room=? AND kind=? AND accepted_seq=?)\nUNION ALL\nSEARCH outbox USING INDEX "
              "outbox_bytes_hash (room=? AND kind=? AND bytes_hash=?)\n");

    const auto first = *s.next_seq("r");
    // The page imitates the log handing back the three posts, byte for byte and under consecutive
    // numbers from the next one expected. The page size is read before the entry is added, so the
    // numbers are first, first + 1 and first + 2.
    std::vector<room_sync::Entry> page;
    for (auto &bytes : sealed)
        page.push_back(
            {first + page.size(), 2000, "alice/laptop", false, bytes, std::nullopt, false, {}});
    auto applied = s.apply(
        "r", page, [](const room_check::Added &) { return true; }, no_findings);
    ASSERT_TRUE(applied) << applied.error().message();
    ASSERT_EQ(applied->size(), 3u);
    // Nothing here recorded a place in the log for the queued posts, so they can be recognised as
    // own by their bytes alone. Each one then leaves the outbox and its message ends as sent, with
    // no second copy of it in messages.
    for (const auto &a : *applied)
        EXPECT_TRUE(std::holds_alternative<room_sync::Applied::Own>(a));
    EXPECT_EQ(*c.query_int("SELECT count(*) FROM outbox"), 0);
    EXPECT_EQ(*c.query_text("SELECT group_concat(delivery) FROM messages"), "sent,sent,sent");
}

// A store left at step 52 gets its search rows linked to their messages: the rows of texts and
// attachments in search_rows, a kept file's row staying linked through search_files. Deleting
// and editing a post through the links then touches its rows only, found by index; a file's
// rows are found by its reference.
TEST(Migration, OlderSearchRowsAreLinkedToTheirMessages) {
    TempDir dir;
    auto path = dir / "store.db";
    // An empty file name is stored as null. That null is what marks the row of a message's text,
    // while attachment and kept file rows carry a name.
    const auto search_row = [](db::Connection &c, const std::string &id, const std::string &file,
                               const std::string &body) {
        ASSERT_TRUE(c.run("INSERT INTO search (body, message_id, room, author, sent_at, file) "
                          "VALUES (?1, ?2, 'r1', 'p/d', 7, ?3)",
                          body, id,
                          file.empty() ? std::optional<std::string>() : std::optional(file)));
    };
    {
        auto c = store_at(path, 52);
        ASSERT_TRUE(c.exec(
            "INSERT INTO rooms VALUES ('r1', 'Garden');"
            "INSERT INTO messages (id, room, author, author_kind, sent_at, text) VALUES "
            "('m1', 'r1', 'p/d', 'person', 7, 'hello'), ('m2', 'r1', 'p/d', 'person', 8, 'again'),"
            "('m3', 'r1', 'p/d', 'person', 9, 'third')"));
        for (const char *id : {"m1", "m2", "m3"}) {
            search_row(c, id, "", std::string("text of ") + id);
            search_row(c, id, "note.txt", std::string("note of ") + id);
        }
        // This row is linked through search_files before the migration, so it must not appear in
        // search_rows as well. Its rowid has to be read straight after the insert, because
        // last_insert_rowid changes with the next one.
        search_row(c, "m2", "kept.md", "kept of m2");
        ASSERT_TRUE(c.run("INSERT INTO search_files (file_ref, message_id, search_rowid) "
                          "VALUES ('ref-k', 'm2', ?1)",
                          c.last_insert_rowid()));
    }
    auto s = reopen(path);
    auto &c = s.conn();
    EXPECT_EQ(version_of(c), store::schema_version);
    // Of the seven search rows, six are expected here: a text and a note for each of the three
    // messages. The row of kept.md is missing on purpose, as it already has its link.
    EXPECT_EQ(*c.query_text("SELECT group_concat(l.message_id || ':' || ifnull(s.file, '-'), ',') "
                            "FROM (SELECT * FROM search_rows ORDER BY search_rowid) l "
                            "JOIN search s ON s.rowid = l.search_rowid"),
              "m1:-,m1:note.txt,m2:-,m2:note.txt,m3:-,m3:note.txt");
    // The index on search_rows holds search_rowid too, so the table is not read at all, which the
    // word COVERING shows. The next look-up finds its entry by index but then has to read the
    // search_files row for the rowid.
    EXPECT_EQ(plan_of(c, "SELECT search_rowid FROM search_rows WHERE message_id = 'm1'"),
              "SEARCH search_rows USING COVERING INDEX search_rows_message (message_id=?)\n");
    EXPECT_EQ(plan_of(c, "SELECT search_rowid FROM search_files WHERE message_id = 'm1'"),
              "SEARCH search_files USING INDEX search_files_message (message_id=?)\n");
    EXPECT_EQ(plan_of(c, "SELECT kept_at FROM message_files WHERE file_ref = 'ref-k'"),
              "SEARCH message_files USING INDEX message_files_ref (file_ref=?)\n");

    // When a message has no rows left, group_concat gives null, which becomes the empty string
    // that the tables of expected rows below use.
    const auto rows_of = [&](const std::string &id) {
        return c
            .query_text("SELECT group_concat(ifnull(file, '-') || '|' || body, ';') FROM "
                        "(SELECT * FROM search WHERE message_id = ?1 ORDER BY rowid)",
                        id)
            ->value_or("");
    };
    // The changes run one after another on the same store, and each map is the full state after
    // its change and those before it. All three messages are listed each time, so a change that
    // reached the rows of another message would show. Editing m2 replaces its text row and leaves
    // the note and the kept file; deleting m2 removes all of them.
    const struct {
        std::string name;
        std::function<store::Result<void>()> change;
        std::map<std::string, std::string> rows;
    } steps[] = {
        {"edit m2",
         [&] { return store::set_search_text(c, "m2", "edited"); },
         {{"m1", "-|text of m1;note.txt|note of m1"},
          {"m2", "-|edited;note.txt|note of m2;kept.md|kept of m2"},
          {"m3", "-|text of m3;note.txt|note of m3"}}},
        {"delete m2",
         [&] { return store::delete_search_rows(c, "m2"); },
         {{"m1", "-|text of m1;note.txt|note of m1"},
          {"m2", ""},
          {"m3", "-|text of m3;note.txt|note of m3"}}},
        {"delete m1",
         [&] { return store::delete_search_rows(c, "m1"); },
         {{"m1", ""}, {"m2", ""}, {"m3", "-|text of m3;note.txt|note of m3"}}},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        auto r = step.change();
        ASSERT_TRUE(r) << r.error().message();
        for (const auto &[id, rows] : step.rows)
            EXPECT_EQ(rows_of(id), rows) << id;
    }
    // The links must go together with the rows they point to. What remains is the text and the
    // note of m3, and no kept file is linked.
    EXPECT_EQ(*c.query_text("SELECT group_concat(message_id, ',') FROM search_rows"), "m3,m3");
    EXPECT_EQ(*c.query_int("SELECT count(*) FROM search_files"), 0);
}

// A failure in step 40 must also undo the steps after 35 that had already succeeded in the same
// run, so the store stays at 35 and not at 39. This holds because the outstanding steps are
// committed together.
TEST(Migration, FailingStepLeavesTheOldVersion) {
    TempDir dir;
    auto path = dir / "store.db";
    {
        auto c = store_at(path, 35);
        // An index under the name of a table that step 40 creates makes that step fail.
        ASSERT_TRUE(c.exec("CREATE INDEX role_failed ON rooms(name)"));
    }
    auto r = Store::open(path, test_support::key(), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), StoreError::db("there is already an index named role_failed"));
    auto c = raw_connection(path, false);
    EXPECT_EQ(version_of(c), 35);
    // Some of these names belong to steps before the failing one. The table backup, in contrast,
    // was there at step 35 and has to stay, which shows that the undoing went no further back than
    // the start of the run.
    for (const char *t : {"file_asks", "role_records", "role_failed", "agent_providers_per_room"})
        EXPECT_FALSE(has_table(c, t)) << t;
    EXPECT_TRUE(has_table(c, "backup"));
    EXPECT_FALSE(*store::has_column(c, "agent_providers", "room"));
}

TEST(Migration, NewerStoreIsRefusedAndLeftUnchanged) {
    TempDir dir;
    auto path = dir / "store.db";
    {
        auto s = Store::open(path, test_support::key(), false);
        ASSERT_TRUE(s);
        ASSERT_TRUE(
            s->conn().exec("PRAGMA user_version = " + std::to_string(store::schema_version + 1)));
    }
    // The bytes are read after the store has closed, and the check that follows makes sure no
    // write-ahead file is left. Were the new version number still waiting there, the main file
    // alone would not be the full state to compare with.
    auto before = test_support::read_file(path);
    ASSERT_FALSE(std::filesystem::exists(dir / "store.db-wal"));
    auto r = Store::open(path, test_support::key(), true);
    ASSERT_FALSE(r);
    // The whole message is compared, as the two numbers in it tell the user which side is older.
    // The refusal has to come before the first write, which the byte comparison at the end
    // confirms.
    EXPECT_EQ(r.error(),
              StoreError::db("this store was written by a newer quendal (schema " +
                             std::to_string(store::schema_version + 1) + ", this app knows " +
                             std::to_string(store::schema_version) + "); update the app"));
    EXPECT_EQ(test_support::read_file(path), before);
}

TEST(Migration, UpToDateStoreOpensWithoutChange) {
    TempDir dir;
    auto path = dir / "store.db";
    {
        auto s = Store::open(path, test_support::key(), false);
        ASSERT_TRUE(s);
    }
    // Comparing bytes is stricter than comparing contents: even a step that wrote the same values
    // again would be likely to change the file. Both reads happen while no connection is open.
    auto before = test_support::read_file(path);
    {
        auto s = reopen(path);
        EXPECT_EQ(version_of(s.conn()), store::schema_version);
    }
    EXPECT_EQ(test_support::read_file(path), before);
}

TEST(Migration, MlsMigrationsAreRetriedOnce) {
    TempDir dir;
    int calls = 0;
    // Makes dependencies whose MLS part fails for the given number of calls and then does the real
    // work. With 1, the first call fails as 1 <= 1 and the second goes through as 2 > 1. With 2,
    // both attempts fail and there is no third. The count is copied into the inner function
    // because that function outlives this call, while calls is shared so that the test can read
    // it.
    auto flaky = [&calls](int failures) {
        return store::MigrationDeps{
            store::stored_members, [&calls, failures](db::Connection &c) -> store::Result<void> {
                if (++calls <= failures)
                    return std::unexpected(
                        StoreError::db("MLS tables: attempt " + std::to_string(calls)));
                return rooms::migrate_mls(c);
            }};
    };
    {
        auto c = raw_connection(dir / "once.db", true);
        ASSERT_TRUE(store::migrate_schema(c, flaky(1)));
        EXPECT_EQ(calls, 2);
        EXPECT_TRUE(has_table(c, "mls_group_data"));
    }
    // The counter is shared by both parts of the test; without the reset the second part would
    // start at 2 and its failures would not happen.
    calls = 0;
    {
        auto c = raw_connection(dir / "twice.db", true);
        auto r = store::migrate_schema(c, flaky(2));
        ASSERT_FALSE(r);
        EXPECT_EQ(calls, 2);
        // The error leads with the last attempt and keeps the first in brackets, so neither cause
        // is lost.
        EXPECT_EQ(r.error(), StoreError::db("store: MLS tables: attempt 2 (first attempt: store: "
                                            "MLS tables: attempt 1)"));
        // The store's own steps were committed before.
        EXPECT_EQ(version_of(c), store::schema_version);
        EXPECT_FALSE(c.in_transaction());
    }
}

TEST(Migration, MlsMigrationsRunOnceEach) {
    TempDir dir;
    auto path = dir / "store.db";
    {
        auto s = Store::open(path, test_support::key(), false);
        ASSERT_TRUE(s);
        // A row in an MLS table tells whether the table survives the next open; creating the
        // tables afresh would lose it.
        ASSERT_TRUE(s->conn().exec("INSERT INTO mls_signature_keys VALUES (x'01', x'7b7d')"));
    }
    auto s = reopen(path);
    auto &c = s.conn();
    EXPECT_EQ(*c.query_text("SELECT group_concat(version || ':' || name) FROM mls_migrations"),
              "1:initial tables,2:ratchet trees by node");
    EXPECT_EQ(*c.query_int("SELECT count(*) FROM mls_signature_keys"), 1);
    // Inside a caller's transaction the migrations run in a savepoint of it.
    auto tx = db::Transaction::immediate(c);
    ASSERT_TRUE(rooms::migrate_mls(c));
    EXPECT_TRUE(c.in_transaction());
    ASSERT_TRUE(tx->commit());
}

// A store written before trees were kept by node holds each tree whole; reopening it splits
// the tree into node rows, and the group loads as it was.
TEST(Migration, WholeTreesBecomeNodeRows) {
    TempDir dir;
    auto path = dir / "store.db";
    std::vector<std::string> members;
    mls::Bytes authenticator;
    {
        auto s = Store::open(path, test_support::key(), false);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->create_identity("alice/laptop"));
        ASSERT_TRUE(s->create_room("r", "Plans"));
        auto p = s->provider();
        auto g = rooms::group_in(p, s->conn(), "r");
        ASSERT_TRUE(g);
        // Members and epoch authenticator are what the reloaded group is compared with. The
        // authenticator comes from the secrets of the current epoch, so an equal value means the
        // same group state and not just the same people. It is copied because the group is gone
        // after this block.
        members = *s->members("r");
        authenticator.assign(g->epoch_authenticator().begin(), g->epoch_authenticator().end());
        // Rebuilds the older form of storage from the live group: all nodes of the tree encoded as
        // one list, written in hex inside a small JSON object, in a single row of type tree.
        auto nodes = mls::encode(g->tree().to_nodes());
        ASSERT_TRUE(nodes);
        std::string whole = "{\"tree\":\"" + encoding::hex(*nodes) + "\"}";
        auto &c = s->conn();
        // The cast is needed because SQLite never treats text and a blob as equal, so a row stored
        // under the text 'r' would not be found by the group's id. The JSON is passed as bytes for
        // the same reason, to be stored as a blob.
        ASSERT_TRUE(c.run("INSERT INTO mls_group_data VALUES (CAST('r' AS BLOB), 'tree', ?1)",
                          std::span<const std::uint8_t>(
                              reinterpret_cast<const std::uint8_t *>(whole.data()), whole.size())));
        // Deleting the record of MLS migration 2 is what makes it run again; the schema version
        // stays current, so no other step is involved. The node table and the token have to go
        // too, since the older form had neither.
        ASSERT_TRUE(
            c.exec("DROP TABLE mls_tree_nodes; DELETE FROM mls_migrations WHERE version = 2; "
                   "DELETE FROM mls_group_data WHERE data_type = 'tree_token'"));
    }
    auto s = reopen(path);
    auto &c = s.conn();
    EXPECT_EQ(*c.query_int("SELECT count(*) FROM mls_group_data WHERE data_type = 'tree'"), 0);
    // The creator is the one member of this group, and a tree with a single leaf is a single node,
    // hence one row.
    EXPECT_EQ(*c.query_int("SELECT count(*) FROM mls_tree_nodes"), 1);
    EXPECT_EQ(*s.members("r"), members);
    auto p = s.provider();
    auto g = rooms::group_in(p, c, "r");
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_TRUE(std::ranges::equal(g->epoch_authenticator(), authenticator));
    // Hashing the tree built from the node rows and comparing it with the tree hash in the group
    // context ties the converted rows to what the group agreed on, so a lost or altered node would
    // show even if the group loads.
    auto hash = g->tree().root_hash(rooms::room_suite());
    ASSERT_TRUE(hash);
    EXPECT_EQ(*hash, g->context().tree_hash);
}

} // namespace
