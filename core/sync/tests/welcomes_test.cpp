// Taking Welcomes through the stand-in relay with real stores: ann adds cat to a room, and the
// relay refuses cat's "keyChange" for a while.
#include "core/testing/signed_up_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

const std::string ann = "ann-pc.db", cat = "cat-pc.db";

class TakingWelcomes : public signed_up::People {
protected:
    std::string room;

    void SetUp() override {
        People::SetUp();
        for (const char *name : {"ann", "cat"})
            ASSERT_NO_FATAL_FAILURE(sign_up(name, {"pc"}));
        room = make_room(ann, "plans");
    }
    void add_cat() {
        auto added = dev(ann).add(room, {id(cat)});
        ASSERT_TRUE(added) << added.error().message();
        await_push(cat);
    }
};

TEST_F(TakingWelcomes, AWelcomeWhoseTakingFailedIsTakenAtTheNextPass) {
    script_err("keyChange", "try again later");
    ASSERT_NO_FATAL_FAILURE(add_cat());
    auto first = pass(cat);
    ASSERT_EQ(first.welcome_failures.size(), 1u);
    EXPECT_EQ(first.welcome_failures[0].second, "the server refused: try again later");
    EXPECT_FALSE(holds(cat, room, id(cat)));

    auto second = pass(cat);
    EXPECT_TRUE(second.welcome_failures.empty());
    EXPECT_TRUE(holds(cat, room, id(cat)));
    ASSERT_NO_FATAL_FAILURE(post(cat, room, "hello"));
    pass(ann);
    const auto shown = texts(ann, room);
    EXPECT_EQ(std::ranges::count(shown, "hello"), 1);
}

// Five tries in five passes, then "welcomeBad" once; later passes leave it.
TEST_F(TakingWelcomes, AWelcomeThatKeepsFailingIsReportedBadAfterItsTries) {
    script_err("keyChange", "try again later", 5);
    ASSERT_NO_FATAL_FAILURE(add_cat());
    const auto asked = count("keyChange");
    for (int i = 1; i <= 5; ++i) {
        auto r = pass(cat);
        ASSERT_EQ(r.welcome_failures.size(), 1u) << "pass " << i;
        EXPECT_EQ(r.bad_welcomes.empty(), i < 5) << "pass " << i;
    }
    EXPECT_EQ(count("keyChange"), asked + 5);
    EXPECT_EQ(count("welcomeBad"), 1u);
    auto later = pass(cat);
    EXPECT_TRUE(later.welcome_failures.empty());
    EXPECT_EQ(count("keyChange"), asked + 5);
    EXPECT_FALSE(holds(cat, room, id(cat)));
}

} // namespace
