/*
 * Tests what the store records about files attached to messages: whether a copy is kept, whether
 * the file is gone, failed attempts to keep it, and when it was asked for. The state sits in the
 * message_files rows, one per message and file, while callers address a file by room and
 * reference, so one call may change several rows. The tests change state through the store or by
 * direct SQL, then compare the rows, the single-file reads and the lists built from them.
 */
#include "core/store/kept_copies.h"
#include "core/store/store.h"
#include "core/store/windows.h"
#include "core/testing/message_rows.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace message_rows;
using store::KeepState;

// Gives each test a new store with two rooms and three messages that carry the same file
// reference. Tests count on these rows and on their order.
class FileRecords : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = store::Store::open(dir / "store.db", test_support::key(), false);
        // A fatal failure in SetUp keeps the test body from running, so the tests may use `st`
        // without looking whether it holds a store.
        ASSERT_TRUE(s) << s.error().message();
        st.emplace(std::move(*s));
        add_room(c(), "r1");
        add_room(c(), "r2");
        // One file carried by two messages of r1, and the same reference in r2.
        add_message(c(), "m1", "r1", "ann/d1", 10, "first");
        // m2 is older than m1 (time 5 against 10) but is inserted later. Time order and row order
        // therefore differ, and a test can tell which of them a read follows.
        add_message(c(), "m2", "r1", "ann/d1", 5, "second");
        add_message(c(), "m3", "r2", "ann/d1", 1, "other room");
        for (auto m : {"m1", "m2", "m3"})
            add_file(c(), m, "f.bin", "application/octet-stream", 100, "ref", std::string(64, 'a'),
                     std::string(64, 'b'));
    }
    // The store's own connection, for setting columns directly and for reading what a call left
    // behind.
    db::Connection &c() { return st->conn(); }
    // kept_at, gone of every row of `ref`, by row id.
    std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>> rows() {
        // Covers both rooms, in the order m1, m2, m3, so a comparison also shows whether the row
        // of r2 was left alone.
        std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>> out;
        auto q = c().prepare("SELECT kept_at, gone FROM message_files ORDER BY rowid");
        while (*q->step())
            out.emplace_back(q->opt_int64(0), q->int64(1));
        return out;
    }
    // Empty means neither kept nor gone, and an unknown reference gives the same answer.
    std::optional<KeepState> kept(const std::string &room, const std::string &ref = "ref") {
        auto k = st->file_kept(room, ref);
        EXPECT_TRUE(k) << k.error().message();
        // A failed read is reported above and then returned as empty, because there is no value to
        // take out of the result.
        return k ? *k : std::nullopt;
    }

    // Declared before the store so that it is destroyed after it: members go in reverse order, and
    // the store is closed while its directory object still exists.
    test_support::TempDir dir;
    std::optional<store::Store> st;
};

// Follows one file through gone, kept, both at once, and cleared. The third pair stays {nullopt,
// 0} throughout, since a call for r1 must not touch the same reference in r2.
TEST_F(FileRecords, StateChangesReachEveryRowOfTheRoom) {
    EXPECT_EQ(kept("r1"), std::nullopt);
    EXPECT_EQ(kept("r1", "unknown"), std::nullopt);

    ASSERT_TRUE(st->mark_file_gone("r1", "ref"));
    EXPECT_EQ(rows(), (decltype(rows()){{std::nullopt, 1}, {std::nullopt, 1}, {std::nullopt, 0}}));
    EXPECT_EQ(kept("r1"), KeepState::gone());

    // Keeping a file also takes back its gone mark: both r1 rows go from {nullopt, 1} to {500, 0}.
    ASSERT_TRUE(st->mark_file_kept("r1", "ref", 500));
    EXPECT_EQ(rows(), (decltype(rows()){{500, 0}, {500, 0}, {std::nullopt, 0}}));
    EXPECT_EQ(kept("r1"), KeepState::kept(500));
    EXPECT_EQ(kept("r2"), std::nullopt);

    // Kept and gone at once reads as kept.
    ASSERT_TRUE(st->mark_file_gone("r1", "ref"));
    EXPECT_EQ(kept("r1"), KeepState::kept(500));

    // Clearing removes just the kept time. The gone mark set before it stays at 1, so the rows end
    // as {nullopt, 1} and the file counts as gone again.
    ASSERT_TRUE(st->clear_file_kept("r1", "ref"));
    EXPECT_EQ(rows(), (decltype(rows()){{std::nullopt, 1}, {std::nullopt, 1}, {std::nullopt, 0}}));
    ASSERT_TRUE(st->clear_file_kept("r1", "ref")); // safe to repeat
}

// Direct SQL makes the two r1 rows disagree, which shows which row a single-file read uses: that
// of m1, inserted first, although m2 is the older message.
TEST_F(FileRecords, SingleRowReadsTakeTheLowestRowId) {
    ASSERT_TRUE(c().run("UPDATE message_files SET kept_at = 7 WHERE message_id = 'm1'"));
    ASSERT_TRUE(c().run("UPDATE message_files SET gone = 1 WHERE message_id = 'm2'"));
    EXPECT_EQ(kept("r1"), KeepState::kept(7));

    // The row of m1 has a count but no reason, the row of m2 has both. The empty result shows that
    // the read stays with the first row and does not look further for a reason.
    ASSERT_TRUE(c().run("UPDATE message_files SET keep_failed_reason = NULL, keep_fail_count = 3"
                        " WHERE message_id = 'm1'"));
    ASSERT_TRUE(c().run("UPDATE message_files SET keep_failed_reason = 'later', keep_fail_count = 2"
                        " WHERE message_id = 'm2'"));
    auto f = st->file_keep_failure("r1", "ref");
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, std::nullopt); // a count without a reason is no failure

    // With a reason in place the failure is reported, and the negative count reads as 0 instead of
    // wrapping round to a huge unsigned number.
    ASSERT_TRUE(c().run("UPDATE message_files SET keep_failed_reason = 'timed out',"
                        " keep_fail_count = -1 WHERE message_id = 'm1'"));
    f = st->file_keep_failure("r1", "ref");
    ASSERT_TRUE(f && *f);
    EXPECT_EQ(**f, (store::KeepFailure{"timed out", 0}));
    // 4294967295 is 2^32 - 1, the largest 32-bit unsigned value, and must come back unchanged.
    ASSERT_TRUE(c().run("UPDATE message_files SET keep_fail_count = 4294967295"
                        " WHERE message_id = 'm1'"));
    EXPECT_EQ((*st->file_keep_failure("r1", "ref"))->count, 4294967295u);
    EXPECT_EQ(*st->file_keep_failure("r2", "ref"), std::nullopt);
}

TEST_F(FileRecords, MarkingKeptAgainResetsFailures) {
    // No WHERE clause, so the row of r2 gets the failure as well. It is the control: marking r1 as
    // kept must leave it in place.
    ASSERT_TRUE(c().run("UPDATE message_files SET keep_failed_reason = 'x', keep_next_at = 9,"
                        " keep_fail_count = 2"));
    ASSERT_TRUE(st->mark_file_kept("r1", "ref", 100));
    // Keeping an already kept file is allowed and replaces the time, so 200 is expected below and
    // not 100.
    ASSERT_TRUE(st->mark_file_kept("r1", "ref", 200));
    auto list = st->file_keeping();
    ASSERT_TRUE(list);
    for (const auto &k : *list) {
        if (k.room != "r1") {
            EXPECT_EQ(k.keep_failed_reason, "x");
            continue;
        }
        EXPECT_EQ(k.keeping, KeepState::kept(200));
        EXPECT_FALSE(k.keep_failed_reason);
        EXPECT_FALSE(k.keep_next_at);
        EXPECT_EQ(k.keep_fail_count, 0u);
    }
}

TEST_F(FileRecords, ListingInRoomTimeAndRowOrder) {
    // m4 shares time 5 with m2, so the row order has to decide between them. Its files go in as
    // ref-b, then ref-a, so sorting by name would give another list than the expected one.
    add_message(c(), "m4", "r1", "bob/d1", 5, "same time as m2");
    ASSERT_TRUE(c().run("UPDATE messages SET deleted = 1 WHERE id = 'm4'"));
    add_file(c(), "m4", "b.txt", "text/plain", 3, "ref-b", "k", "h");
    add_file(c(), "m4", "a.txt", "text/plain", 4, "ref-a", "k2", "h2");
    ASSERT_TRUE(c().run("UPDATE message_files SET keep_next_at = 77, keep_fail_count = 5,"
                        " keep_failed_reason = 'r' WHERE file_ref = 'ref-a'"));
    auto list = st->file_keeping();
    ASSERT_TRUE(list) << list.error().message();
    std::vector<std::string> order;
    for (const auto &k : *list)
        order.push_back(k.room + "/" + k.message_id + "/" + k.file.ref);
    // Order is room, then message time, then row: m2 and m4 at time 5 come before m1 at time 10,
    // and r2 follows although its message is the oldest. Deleted m4 is listed, marked as deleted.
    EXPECT_EQ(order, (std::vector<std::string>{"r1/m2/ref", "r1/m4/ref-b", "r1/m4/ref-a",
                                               "r1/m1/ref", "r2/m3/ref"}));
    const auto &a = (*list)[2];
    EXPECT_EQ(a.file, (message::FileRef{"a.txt", "text/plain", 4, "ref-a", "k2", "h2"}));
    EXPECT_EQ(a.sent_at, 5);
    EXPECT_TRUE(a.deleted);
    EXPECT_EQ(a.keeping, KeepState{});
    EXPECT_EQ(a.keep_failed_reason, "r");
    EXPECT_EQ(a.keep_next_at, 77);
    EXPECT_EQ(a.keep_fail_count, 5u);
    EXPECT_FALSE((*list)[0].deleted);

    // 4294967296 is 2^32, one more than the count can hold. The whole listing fails with a
    // database error; cut to 32 bits it would have read as 0.
    ASSERT_TRUE(c().run("UPDATE message_files SET keep_fail_count = 4294967296"
                        " WHERE file_ref = 'ref-b'"));
    auto bad = st->file_keeping();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), store::StoreError::Kind::Db);
}

// Compares the list of kept copies with the rows behind it: a copy is listed once per room and
// reference, as long as one message that is not deleted still carries it.
TEST_F(FileRecords, KeptCopiesAreTheKeptFilesOfMessagesNotDeletedOnceEach) {
    EXPECT_EQ(store::kept_copies_in(c()).value(), std::vector<store::KeptCopy>{});
    // r1's "ref" sits in m1 and m2; m4's own files are kept too, but m4 is deleted.
    add_message(c(), "m4", "r1", "bob/d1", 5, "deleted");
    add_file(c(), "m4", "b.txt", "text/plain", 3, "ref-b", "k", "h");
    add_file(c(), "m4", "a.txt", "text/plain", 4, "ref-0", "k2", "h2");
    add_message(c(), "m5", "r2", "bob/d1", 2, "kept and gone");
    add_file(c(), "m5", "c.txt", "text/plain", 4, "ref-c", "k3", "h3");
    ASSERT_TRUE(st->mark_file_kept("r1", "ref", 10));
    ASSERT_TRUE(st->mark_file_kept("r1", "ref-b", 10));
    ASSERT_TRUE(st->mark_file_kept("r1", "ref-0", 10));
    ASSERT_TRUE(st->mark_file_kept("r2", "ref-c", 10));
    // ref-c is now kept and gone at once. It stays in the list, in line with file_kept, where kept
    // wins.
    ASSERT_TRUE(st->mark_file_gone("r2", "ref-c"));
    ASSERT_TRUE(c().run("UPDATE messages SET deleted = 1 WHERE id = 'm4'"));
    // Four files are kept but two are listed: ref-b and ref-0 belong to m4 alone, which is
    // deleted. "ref" appears once although two rows hold it.
    EXPECT_EQ(store::kept_copies_in(c()).value(),
              (std::vector<store::KeptCopy>{{"r1", "ref"}, {"r2", "ref-c"}}));

    // One deleted message of two leaves the file listed; r2's "ref" is not kept.
    ASSERT_TRUE(c().run("UPDATE messages SET deleted = 1 WHERE id = 'm1'"));
    EXPECT_EQ(store::kept_copies_in(c()).value(),
              (std::vector<store::KeptCopy>{{"r1", "ref"}, {"r2", "ref-c"}}));
    // Now both messages with r1's "ref" are deleted, and ref-c is no longer kept, so each entry
    // goes for a different reason.
    ASSERT_TRUE(c().run("UPDATE messages SET deleted = 1 WHERE id = 'm2'"));
    ASSERT_TRUE(st->clear_file_kept("r2", "ref-c"));
    EXPECT_EQ(store::kept_copies_in(c()).value(), std::vector<store::KeptCopy>{});
}

// A caller can remember the mark and later ask for what was kept after it. The expected numbers
// follow from counting the rows that each call touches.
TEST_F(FileRecords, EachKeepingTakesANewNumberAndListsTheFilesKeptSinceOne) {
    auto mark = [&] { return store::kept_copies_mark_in(c()).value(); };
    auto since = [&](std::uint64_t after) { return store::kept_copies_in(c(), after).value(); };
    EXPECT_EQ(mark(), 0u);
    // r1's "ref" is in two rows (m1, m2): each takes a number.
    ASSERT_TRUE(st->mark_file_kept("r1", "ref", 10));
    EXPECT_EQ(mark(), 2u);
    // "Since" leaves out the number itself: the rows hold 1 and 2, so after 1 the second row still
    // lists the file and after 2 nothing is left.
    EXPECT_EQ(since(1), (std::vector<store::KeptCopy>{{"r1", "ref"}}));
    EXPECT_EQ(since(2), std::vector<store::KeptCopy>{});
    ASSERT_TRUE(st->mark_file_kept("r2", "ref", 11));
    EXPECT_EQ(since(2), (std::vector<store::KeptCopy>{{"r2", "ref"}}));
    EXPECT_EQ(since(0), (std::vector<store::KeptCopy>{{"r1", "ref"}, {"r2", "ref"}}));

    // Clearing takes no number; keeping again takes new ones, and a file no longer kept is not
    // listed whatever its number.
    ASSERT_TRUE(st->clear_file_kept("r2", "ref"));
    EXPECT_EQ(mark(), 3u);
    EXPECT_EQ(since(2), std::vector<store::KeptCopy>{});
    // The file was kept already, yet its two rows take 4 and 5. A repeated keeping is therefore
    // seen by someone who stopped at 3.
    ASSERT_TRUE(st->mark_file_kept("r1", "ref", 12));
    EXPECT_EQ(mark(), 5u);
    EXPECT_EQ(since(3), (std::vector<store::KeptCopy>{{"r1", "ref"}}));

    // A row written already kept takes a number; removing the row of the highest number does
    // not give that number out again.
    add_message(c(), "m4", "r2", "bob/d1", 5, "kept at once");
    // This row does not go through mark_file_kept, so the numbering cannot depend on that call
    // alone.
    ASSERT_TRUE(c().run("INSERT INTO message_files (message_id, name, size, mime, file_ref, key,"
                        " sha256, kept_at) VALUES ('m4', 'n.txt', 1, 'text/plain', 'ref-n', 'k',"
                        " 'h', 20)"));
    EXPECT_EQ(mark(), 6u);
    EXPECT_EQ(since(5), (std::vector<store::KeptCopy>{{"r2", "ref-n"}}));
    ASSERT_TRUE(c().run("DELETE FROM message_files WHERE file_ref = 'ref-n'"));
    // r2's "ref" is one row and takes 7. Had the number come from the highest one still present,
    // it would have been 6 again, and a caller who had already seen 6 would miss this file.
    ASSERT_TRUE(st->mark_file_kept("r2", "ref", 13));
    EXPECT_EQ(mark(), 7u);
    EXPECT_EQ(since(6), (std::vector<store::KeptCopy>{{"r2", "ref"}}));
    // A deleted message's files are not listed since a mark either.
    ASSERT_TRUE(c().run("UPDATE messages SET deleted = 1 WHERE id = 'm3'"));
    EXPECT_EQ(since(6), std::vector<store::KeptCopy>{});
}

// Sets up one file for each reason to be left out: "ref" of r1 is kept, ref-c is gone, ref-e
// belongs to a deleted message, and ref-a and ref-d are paused until 50 and 40.
TEST_F(FileRecords, CandidatesAreTheDueFilesNeitherKeptNorGone) {
    add_message(c(), "m4", "r1", "bob/d1", 5, "same time as m2");
    add_file(c(), "m4", "b.txt", "text/plain", 3, "ref-b", "k", "h");
    add_file(c(), "m4", "a.txt", "text/plain", 4, "ref-a", "k2", "h2");
    add_file(c(), "m4", "c.txt", "text/plain", 4, "ref-c", "k3", "h3");
    add_file(c(), "m4", "d.txt", "text/plain", 4, "ref-d", "k4", "h4");
    add_message(c(), "m5", "r2", "bob/d1", 2, "deleted");
    add_file(c(), "m5", "e.txt", "text/plain", 4, "ref-e", "k5", "h5");
    ASSERT_TRUE(c().run("UPDATE messages SET deleted = 1 WHERE id = 'm5'"));
    ASSERT_TRUE(st->mark_file_kept("r1", "ref", 100));
    ASSERT_TRUE(st->mark_file_gone("r1", "ref-c"));
    ASSERT_TRUE(c().run("UPDATE message_files SET keep_next_at = 50, keep_fail_count = 2,"
                        " keep_failed_reason = 'later' WHERE file_ref = 'ref-a'"));
    // Sets a time without a reason or a count: the pause depends on keep_next_at alone.
    ASSERT_TRUE(c().run("UPDATE message_files SET keep_next_at = 40 WHERE file_ref = 'ref-d'"));
    auto order = [&](std::int64_t now) {
        auto list = store::keep_candidates(*st, now);
        EXPECT_TRUE(list) << list.error().message();
        std::vector<std::string> out;
        // Falls back to an empty list if the call failed, so the test goes on to report a mismatch
        // and does not read a missing value.
        for (const auto &k : list ? *list : std::vector<store::FileKeeping>{})
            out.push_back(k.room + "/" + k.message_id + "/" + k.file.ref);
        return out;
    };
    // A pause lasts until its time; a pause of exactly now is over.
    EXPECT_EQ(order(39), (std::vector<std::string>{"r1/m4/ref-b", "r2/m3/ref"}));
    // At 50 both pauses are over. ref-a comes before ref-d although it was due later, so the list
    // keeps room, time and row order and does not sort by due time.
    EXPECT_EQ(order(50),
              (std::vector<std::string>{"r1/m4/ref-b", "r1/m4/ref-a", "r1/m4/ref-d", "r2/m3/ref"}));
    auto list = store::keep_candidates(*st, 50);
    ASSERT_TRUE(list);
    const auto &a = (*list)[1];
    EXPECT_EQ(a.file, (message::FileRef{"a.txt", "text/plain", 4, "ref-a", "k2", "h2"}));
    EXPECT_EQ(a.sent_at, 5);
    EXPECT_EQ(a.keep_failed_reason, "later");
    EXPECT_EQ(a.keep_fail_count, 2u);
}

// An ask is stored per room and reference. The second ask for r1 replaces time 10 with 20 and adds
// no row, which is why three calls leave a count of 2.
TEST_F(FileRecords, FileAsks) {
    EXPECT_EQ(*st->file_ask_at("r1", "ref"), std::nullopt);
    ASSERT_TRUE(st->record_file_ask("r1", "ref", 10));
    ASSERT_TRUE(st->record_file_ask("r1", "ref", 20));
    ASSERT_TRUE(st->record_file_ask("r2", "ref", 5));
    EXPECT_EQ(*st->file_ask_at("r1", "ref"), 20);
    EXPECT_EQ(*c().query_int("SELECT count(*) FROM file_asks"), 2);
    auto asked = st->asked_file_refs();
    ASSERT_TRUE(asked);
    // Sorted before comparing, so the test does not depend on the order in which the references
    // come back.
    std::sort(asked->begin(), asked->end());
    EXPECT_EQ(*asked,
              (std::vector<std::pair<std::string, std::string>>{{"r1", "ref"}, {"r2", "ref"}}));
    ASSERT_TRUE(st->clear_file_ask("r1", "ref"));
    // Clearing an ask that was never recorded succeeds, so callers need not look first.
    ASSERT_TRUE(st->clear_file_ask("r1", "never"));
    EXPECT_EQ(*st->file_ask_at("r1", "ref"), std::nullopt);
    EXPECT_EQ(*st->file_ask_at("r2", "ref"), 5);
}

} // namespace
