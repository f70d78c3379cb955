/*
 * Checks how a room's missing stretches of sequence numbers are recorded, filled and acted on
 * after a device has been away. The first test writes rows straight into the gaps table and runs
 * fill_gaps over them. The others share a fixture where alice's store has a confirmed change and
 * an empty outbox; they call away and compare the gaps, epoch, rejoin mark and table rows
 * afterwards. The room's answer is imitated by setting accepted_seq with SQL, so each test picks
 * where its change landed in the missed range.
 */
#include "core/rooms/gaps.h"

#include "core/rooms/key_changes.h"
#include "core/store/store.h"
#include "core/testing/rooms_fixture.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

namespace {

using room_sync::Gap;
using rooms_fixture::Bytes;
using rooms_fixture::device;
using store::Store;
using test_support::TempDir;

TEST(Gaps, FillingRemovesSplitsAndKeepsTheNoticedTime) {
    TempDir dir;
    auto s = device(dir, "a.db", "alice/laptop");
    ASSERT_TRUE(s.create_room("r", "r"));
    struct Case {
        // Ranges include from and exclude to. The touched field counts the gaps that lose places,
        // not the pieces left: filling 10 to 20 inside 0 to 100 touches one gap and leaves two.
        const char *what;
        std::vector<Gap> gaps;
        std::uint64_t from, to;
        std::size_t touched;
        std::vector<Gap> left;
    };
    const Case cases[] = {
        {"two sticking out", {{5, 15}, {18, 30}}, 10, 20, 2, {{5, 10}, {20, 30}}},
        {"one covering", {{0, 100}}, 10, 20, 1, {{0, 10}, {20, 100}}},
        {"exactly", {{10, 20}}, 10, 20, 1, {}},
        {"touching only", {{0, 10}, {20, 30}}, 10, 20, 0, {{0, 10}, {20, 30}}},
        {"an empty range", {{0, 100}}, 20, 20, 0, {{0, 100}}},
        {"a reversed range", {{0, 100}}, 30, 20, 0, {{0, 100}}},
    };
    for (const auto &c : cases) {
        // The cases share one store, so rows left by the previous case would spoil both the count
        // and the list.
        ASSERT_TRUE(s.conn().exec("DELETE FROM gaps"));
        std::int64_t noticed = 7;
        for (const auto &g : c.gaps)
            ASSERT_TRUE(s.conn().run("INSERT INTO gaps (room, from_seq, to_seq, noticed_at) "
                                     "VALUES ('r', ?1, ?2, ?3)",
                                     static_cast<std::int64_t>(g.from),
                                     static_cast<std::int64_t>(g.to), noticed++));
        // Empty and reversed ranges must succeed with a count of 0, not return an error.
        auto touched = s.fill_gaps("r", c.from, c.to);
        ASSERT_TRUE(touched) << c.what;
        EXPECT_EQ(*touched, c.touched) << c.what;
        EXPECT_EQ(*s.gaps("r"), c.left) << c.what;
    }
    // The pieces of a split keep the gap's first noticed time.
    ASSERT_TRUE(s.conn().exec("DELETE FROM gaps; INSERT INTO gaps (room, from_seq, to_seq, "
                              "noticed_at) VALUES ('r', 0, 100, 7)"));
    ASSERT_TRUE(s.fill_gaps("r", 10, 20));
    // The pieces are 0 to 10 and 20 to 100, so a count of 2 means both rows still carry 7.
    EXPECT_EQ(*s.conn().query_int("SELECT count(*) FROM gaps WHERE noticed_at = 7"), 2);
}

// alice made room r and added bob; alice's device then went away.
class Away : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(a.create_room("r", "r"));
        std::vector<Bytes> kps{b.key_package().value()};
        ASSERT_TRUE(a.send_change("r", "ch0", kps, {}, 1));
        auto p = a.provider();
        ASSERT_TRUE(rooms::confirm_in(p, a.conn(), "r"));
        // The tests update the outbox without a WHERE clause and expect it to hold only their own
        // change, so ch0 must not linger here.
        ASSERT_TRUE(a.conn().exec("DELETE FROM outbox"));
    }
    std::uint64_t epoch() {
        auto p = a.provider();
        return rooms::epoch_in(p, a.conn(), "r").value();
    }
    bool must_rejoin() { return a.must_rejoin("r").value(); }

    // Declared before the stores so that it is built first and destroyed last, since their
    // database files live in it.
    TempDir dir;
    Store a = device(dir, "a.db", "alice/laptop");
    Store b = device(dir, "b.db", "bob/desk");
    Store c = device(dir, "c.db", "carol/pc");
};

TEST_F(Away, TheGapIsRecordedAndTheEpochDecidesTheRejoinMark) {
    auto r = a.away("r", 40, 60, epoch(), std::nullopt, 5);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(*a.gaps("r"), (std::vector<Gap>{{40, 60}}));
    // The end of the missed range is exclusive, so 60 is the next place to read.
    EXPECT_EQ(*a.next_seq("r"), 60u);
    EXPECT_FALSE(must_rejoin());

    // The epoch still matches here; the differing byte string alone has to set the mark.
    auto other_group = a.away("r", 60, 61, epoch(), Bytes{'x'}, 5);
    ASSERT_TRUE(other_group);
    EXPECT_TRUE(must_rejoin());
    // Clears the mark so that the next check can't pass on the previous call's result.
    ASSERT_TRUE(a.conn().exec("UPDATE room_sync SET must_rejoin = 0"));
    ASSERT_TRUE(a.away("r", 61, 62, std::nullopt, std::nullopt, 5));
    EXPECT_TRUE(must_rejoin());
}

TEST_F(Away, AnOwnChangeTakenInTheRangeIsSettled) {
    // Taken at the last missed place: merged, its Welcome kept for delivery.
    ASSERT_TRUE(a.send_change("r", "ch1", std::vector<Bytes>{c.key_package().value()}, {}, 1));
    ASSERT_TRUE(a.conn().exec("UPDATE outbox SET accepted_seq = 59"));
    auto before = epoch();
    // The room's epoch is given as one past the local one. Merging the pending change closes that
    // difference, which is why no rejoin is needed.
    auto r = a.away("r", 40, 60, before + 1, std::nullopt, 5);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(epoch(), before + 1);
    EXPECT_EQ(*a.conn().query_int("SELECT count(*) FROM outbox"), 0);
    EXPECT_EQ(*a.conn().query_int("SELECT count(*) FROM own_entries WHERE seq = 59"), 1);
    EXPECT_EQ(*a.conn().query_int("SELECT count(*) FROM welcomes"), 1);
    EXPECT_FALSE(must_rejoin());
}

TEST_F(Away, AChangeTakenEarlierNamesItsNewcomersToAddAgain) {
    ASSERT_TRUE(a.send_change("r", "ch1", std::vector<Bytes>{c.key_package().value()}, {}, 1));
    // Place 50 lies inside 40 to 60 but is not the last place, 59, so the outcome differs from the
    // test above: carol is returned by name and no Welcome is kept.
    ASSERT_TRUE(a.conn().exec("UPDATE outbox SET accepted_seq = 50"));
    auto r = a.away("r", 40, 60, std::nullopt, std::nullopt, 5);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, std::vector<std::string>{"carol/pc"});
    EXPECT_EQ(*a.conn().query_int("SELECT count(*) FROM welcomes"), 0);
    EXPECT_EQ(*a.conn().query_int("SELECT count(*) FROM own_entries WHERE seq = 50"), 1);
}

TEST_F(Away, AnUnansweredChangeOrDamagedNewcomersRecordNothing) {
    ASSERT_TRUE(a.send_change("r", "ch1", std::vector<Bytes>{c.key_package().value()}, {}, 1));
    // Counted after send_change, so the pending change is part of the state that the refused call
    // must leave alone.
    auto before = rooms_fixture::table_counts(a);
    auto waiting = a.away("r", 40, 60, std::nullopt, std::nullopt, 5);
    ASSERT_FALSE(waiting);
    EXPECT_EQ(waiting.error().message(), "store: key change ch1 in room r waits for the room's "
                                         "answer: send the outbox first, then handle the absence");
    EXPECT_EQ(rooms_fixture::table_counts(a), before);

    // Now the change is answered, but its list of newcomers is empty, so away has nobody to name
    // for the Welcome and must fail.
    ASSERT_TRUE(a.conn().exec("UPDATE outbox SET accepted_seq = 50, added = '[]'"));
    auto mls_before = rooms_fixture::mls_rows(a);
    auto none = a.away("r", 40, 60, std::nullopt, std::nullopt, 5);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "store: the key change at place 50 in r has a Welcome but "
                                      "no newcomer recorded; it cannot be added again");
    // The failure must leave neither a merged change nor a recorded gap behind.
    EXPECT_EQ(rooms_fixture::mls_rows(a), mls_before);
    EXPECT_EQ(*a.gaps("r"), std::vector<Gap>{});
}

} // namespace
