// Taking Welcomes through the stand-in relay with real stores: ann adds cat to a room, and the
// relay refuses cat's "keyChange" for a while.
#include "core/testing/signed_up_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

const std::string ann_db = "ann-pc.db", cat_db = "cat-pc.db";

class TakingWelcomes : public signed_up::People {
protected:
    std::string room;

    void SetUp() override {
        People::SetUp();
        // A fatal assertion inside sign_up ends only sign_up itself; the macro carries it up so
        // that SetUp stops too.
        for (const char *name : {"ann", "cat"})
            ASSERT_NO_FATAL_FAILURE(sign_up(name, {"pc"}));
        room = make_room(ann_db, "plans");
    }
    void add_cat() {
        auto added = dev(ann_db).add(room, {id(cat_db)});
        ASSERT_TRUE(added) << added.error().message();
        await_push(cat_db);
    }
};

TEST_F(TakingWelcomes, AWelcomeWhoseTakingFailedIsTakenAtTheNextPass) {
    // Without a count the refusal covers one request: the first pass meets it and the second gets
    // through.
    script_err("keyChange", "try again later");
    ASSERT_NO_FATAL_FAILURE(add_cat());
    auto first = pass(cat_db);
    // Fatal, because the next line reads element 0.
    ASSERT_EQ(first.welcome_failures.size(), 1u);
    EXPECT_EQ(first.welcome_failures[0].second, "the server refused: try again later");
    EXPECT_FALSE(holds(cat_db, room, id(cat_db)));

    auto second = pass(cat_db);
    EXPECT_TRUE(second.welcome_failures.empty());
    EXPECT_TRUE(holds(cat_db, room, id(cat_db)));
    ASSERT_NO_FATAL_FAILURE(post(cat_db, room, "hello"));
    pass(ann_db);
    const auto shown = texts(ann_db, room);
    EXPECT_EQ(std::ranges::count(shown, "hello"), 1);
}

// Five tries in five passes, then "welcomeBad" once; later passes leave it.
TEST_F(TakingWelcomes, AWelcomeThatKeepsFailingIsReportedBadAfterItsTries) {
    script_err("keyChange", "try again later", 5);
    ASSERT_NO_FATAL_FAILURE(add_cat());
    // Requests from the set-up may already be in this count, so the test looks at its growth.
    const auto asked = count("keyChange");
    for (int i = 1; i <= 5; ++i) {
        auto r = pass(cat_db);
        ASSERT_EQ(r.welcome_failures.size(), 1u) << "pass " << i;
        // On passes 1 to 4 "i < 5" holds and the list must be empty; on pass 5 it must have
        // something in it.
        EXPECT_EQ(r.bad_welcomes.empty(), i < 5) << "pass " << i;
    }
    EXPECT_EQ(count("keyChange"), asked + 5);
    EXPECT_EQ(count("welcomeBad"), 1u);
    // All five scripted refusals are used up, so a sixth try would raise the count past asked + 5.
    auto later = pass(cat_db);
    EXPECT_TRUE(later.welcome_failures.empty());
    EXPECT_EQ(count("keyChange"), asked + 5);
    EXPECT_FALSE(holds(cat_db, room, id(cat_db)));
}

} // namespace
