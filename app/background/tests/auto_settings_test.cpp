// The automatic starts' device-local settings on a real store: the start floor, the held-back
// starts and their damage, and capping the notices.
#include "app/background/auto_starts.h"

#include "core/store/store.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using nlohmann::json;

// Runs the auto_start functions against an encrypted-key store on disk, built in a new temporary
// directory for each test. The tests reach the same local settings from two sides: through
// auto_start, and straight through put and get. That lets them plant values auto_start would not
// write itself and see exactly what it leaves behind. Times are passed in as plain milliseconds,
// so no test waits on a clock. Capping the notices needs no store and works on a plain vector.
class AutoSettings : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, so the bodies can dereference st
        // without checking it.
        auto opened = store::Store::open(dir / "store.db", test_support::key(), false);
        ASSERT_TRUE(opened) << opened.error().message();
        st.emplace(std::move(*opened));
    }
    void put(const std::string &name, const json &value) {
        // ASSERT leaves only this helper; the calling test records the failure and carries on.
        ASSERT_TRUE(st->set_local_setting(name, value));
    }
    std::optional<json> get(const std::string &name) {
        auto v = st->local_setting(name);
        EXPECT_TRUE(v) << v.error().message();
        // A failed read has already been recorded above and then looks like an unset setting.
        return v.value_or(std::nullopt);
    }

    // Declared before st so that it is destroyed after it: the store closes before its directory
    // goes.
    test_support::TempDir dir;
    std::optional<store::Store> st;
    const std::string agent = "0123456789ab";
    const std::string room = "room-1";
    // Spells out agent and room from above; changing either means changing this key too, or put
    // would write a setting the floor never reads.
    const std::string floor = "auto.start.0123456789ab.room-1";
};

TEST_F(AutoSettings, TheFloorAllowsAStartAMinuteAfterTheLastOrWhenTheStoredTimeIsUnusable) {
    const std::int64_t now = 1'800'000'000'000;
    EXPECT_TRUE(auto_start::start_floor_ok(*st, agent, room, now)) << "unset";
    EXPECT_FALSE(auto_start::floor_due(*st, agent, room));
    struct Case {
        std::string what;
        json stored;
        bool ok;
        std::optional<std::int64_t> due;
    };
    // Subtracting this from now does not fit in 64 signed bits, so a plain difference would
    // overflow. Adding 60,000 to it does fit, so a due time is still expected.
    const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (const Case &c : std::vector<Case>{
             {"59,999 ms ago", now - 59'999, false, now + 1},
             {"a minute ago", now - 60'000, true, now},
             {"ahead of now", now + 5, false, now + 60'005},
             {"the lowest time (the difference saturates)", lowest, true, lowest + 60'000},
             {"text", "soon", true, std::nullopt},
             {"a fraction", 1.5, true, std::nullopt},
             {"above the signed range", json(std::uint64_t(1) << 63), true, std::nullopt},
         }) {
        SCOPED_TRACE(c.what);
        // Each case overwrites the one before. At 59,999 ms the floor is due at now + 1 and
        // refuses; at 60,000 ms it is due exactly now and allows.
        put(floor, c.stored);
        EXPECT_EQ(auto_start::start_floor_ok(*st, agent, room, now), c.ok);
        EXPECT_EQ(auto_start::floor_due(*st, agent, room), c.due);
    }
    // The loop leaves an unusable number stored, so this also shows that recording replaces such a
    // value.
    auto_start::record_start(*st, agent, room, now);
    EXPECT_EQ(get(floor), json(now));
    EXPECT_FALSE(auto_start::start_floor_ok(*st, agent, room, now + 59'999));
}

TEST_F(AutoSettings, HeldBackStartsAreTakenWhenDueInKeyOrderAndTheRestStay) {
    auto empty = auto_start::take_due_deferred(*st, 100);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(get("auto.deferred")) << "nothing written for an empty map";

    ASSERT_TRUE(auto_start::defer_start(*st, "bbbbbbbbbbbb", "r2", "m-old", 100));
    // The key is agent and room, so m-old is gone and only m2 can be taken.
    ASSERT_TRUE(auto_start::defer_start(*st, "bbbbbbbbbbbb", "r2", "m2", 100)); // replaces
    ASSERT_TRUE(auto_start::defer_start(*st, "aaaaaaaaaaaa", "r1", "m1", 101));
    ASSERT_TRUE(auto_start::defer_start(*st, "cccccccccccc", "r3", "m3", 99));
    auto map = auto_start::deferred_map(*st);
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ((*map)["bbbbbbbbbbbb|r2"], (json{{"due", 100}, {"message", "m2"}}));

    // At 100 the entries due at 100 and 99 are taken and the one due at 101 stays. The order is by
    // key, so b comes before c although c was due earlier.
    auto taken = auto_start::take_due_deferred(*st, 100);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(*taken, (std::vector<auto_start::DueStart>{{"bbbbbbbbbbbb", "r2", "m2"},
                                                         {"cccccccccccc", "r3", "m3"}}));
    EXPECT_EQ(get("auto.deferred"), (json{{"aaaaaaaaaaaa|r1", {{"due", 101}, {"message", "m1"}}}}));

    // A key without a bar names the agent alone.
    put("auto.deferred", json{{"dddddddddddd", {{"due", 5}, {"message", "m4"}}}});
    taken = auto_start::take_due_deferred(*st, 100);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(*taken, (std::vector<auto_start::DueStart>{{"dddddddddddd", "", "m4"}}));
    // Taking the last entry leaves an empty object, not an unset setting.
    EXPECT_EQ(get("auto.deferred"), json::object());
}

TEST_F(AutoSettings, DamagedHeldBackStartsFailTheTakeAndKeepTheSetting) {
    put("auto.deferred", json::array({1}));
    auto map = auto_start::deferred_map(*st);
    ASSERT_FALSE(map);
    EXPECT_EQ(map.error(), "the stored held-back starts are damaged");
    // Adding a start must fail as well: writing a new map here would wipe out the damaged one.
    EXPECT_FALSE(auto_start::defer_start(*st, agent, room, "m", 1));
    EXPECT_EQ(auto_start::take_due_deferred(*st, 1).error(),
              "the stored held-back starts are damaged");

    struct Case {
        std::string what;
        json entry;
    };
    for (const Case &c : std::vector<Case>{
             {"no message", {{"due", 1}}},
             {"a message that is not text", {{"due", 1}, {"message", 7}}},
             {"no due time", {{"message", "m"}}},
             {"a fractional due time", {{"due", 1.5}, {"message", "m"}}},
             {"a due time above the signed range",
              {{"due", std::uint64_t(1) << 63}, {"message", "m"}}},
             {"not an object", "m"},
         }) {
        SCOPED_TRACE(c.what);
        // The sound entry is due and sorts before the damaged one, so a take that wrote back as it
        // went would lose it. One bad entry must stop the whole take.
        const json stored{{"aaaaaaaaaaaa|r1", {{"due", 1}, {"message", "fine"}}},
                          {"bbbbbbbbbbbb|r2", c.entry}};
        put("auto.deferred", stored);
        auto taken = auto_start::take_due_deferred(*st, 100);
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error(), "a held-back start is damaged (bbbbbbbbbbbb|r2)");
        EXPECT_EQ(get("auto.deferred"), stored) << "nothing was taken";
    }
}

TEST_F(AutoSettings, MoreThanFiveNoticesBecomeFourAndASummary) {
    // The same n gives equal lists, so a second call serves as the expected value.
    auto notices = [](std::size_t n) {
        std::vector<auto_start::AutoNotice> out;
        for (std::size_t i = 0; i < n; ++i)
            out.push_back({"r", "m" + std::to_string(i), "notice " + std::to_string(i)});
        return out;
    };
    for (std::size_t n : {0u, 1u, 5u}) {
        auto kept = notices(n);
        auto_start::cap_notices(kept);
        EXPECT_EQ(kept, notices(n));
    }
    // Six notices become four and "and 2 more", 200 become four and "and 196 more": five entries
    // at most, the last with its first two fields empty.
    for (std::size_t n : {6u, 7u, 200u}) {
        auto kept = notices(n);
        auto_start::cap_notices(kept);
        auto want = notices(4);
        want.push_back({"", "", "and " + std::to_string(n - 4) + " more"});
        EXPECT_EQ(kept, want);
    }
}

} // namespace
