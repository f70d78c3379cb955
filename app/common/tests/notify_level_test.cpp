// Notification levels and reading them from the stored setting.
#include "app/common/notify_level.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// Checks that a level word is accepted only when it matches exactly, and that a room's level is
// found in a JSON object keyed by room id, where an absent setting or a room without an entry
// counts as all. The second test folds a level or an error into one string, so a single table
// covers both outcomes. Both tests share this sentence, because a bad word inside the stored
// setting must surface with the same text that parsing it directly gives.
const std::string bad_level = "a notification level must be all, mentions or none";

TEST(NotifyLevel, Parse) {
    EXPECT_EQ(notify::Level::parse("all").value(), notify::Level::all);
    EXPECT_EQ(notify::Level::parse("mentions").value(), notify::Level::mentions);
    EXPECT_EQ(notify::Level::parse("none").value(), notify::Level::none);
    for (std::string_view bad : {"Mentions", "ALL", "all ", " none", "", "nothing"})
        EXPECT_EQ(notify::Level::parse(bad).error(), bad_level) << bad;
    EXPECT_EQ(notify::Level(notify::Level::mentions).word(), "mentions");
}

TEST(NotifyLevel, LevelFor) {
    struct Case {
        const char *setting; // nullptr: absent
        const char *room;
        std::string expect; // a level word, or the error text
    } cases[] = {
        {nullptr, "r1", "all"},
        {R"([])", "r1", "the stored notification setting is not an object"},
        {R"("all")", "r1", "the stored notification setting is not an object"},
        {R"(null)", "r1", "the stored notification setting is not an object"},
        {R"({})", "r1", "all"},
        {R"({"r1":"none","r2":"mentions"})", "r1", "none"},
        {R"({"r1":"none","r2":"mentions"})", "r2", "mentions"},
        {R"({"r1":"none"})", "R1", "all"},
        {R"({"r1":"none"})", " r1", "all"},
        {R"({"r1":3})", "r1", "a stored notification level is not text"},
        {R"({"r1":null})", "r1", "a stored notification level is not text"},
        {R"({"r1":"Mentions"})", "r1", bad_level},
        {R"({"r1":"Mentions"})", "r2", "all"},
    };
    for (const auto &c : cases) {
        std::optional<nlohmann::json> value;
        if (c.setting)
            value = nlohmann::json::parse(c.setting);
        // A null pointer means no setting is stored and gives all, while a stored JSON null is a
        // value of the wrong type and gives the not-an-object error.
        auto got = notify::level_for(value ? &*value : nullptr, c.room);
        std::string text = got ? std::string(got->word()) : got.error();
        EXPECT_EQ(text, c.expect) << (c.setting ? c.setting : "absent") << " " << c.room;
    }
}

} // namespace
