/*
 * Checks how an agent's reaction settings are read, which warnings they raise and when a new
 * message starts the agent without being asked. The settings tests take words through parsing and
 * JSON, then check the warning list and the test for actions that merely read. The start tests pin
 * the request id first, because the decision table rebuilds that id to compare whole results:
 * reason, mode and id together. Time is passed in as a number, so no outcome depends on the real
 * clock.
 */
#include "core/records/react.h"

#include "crypto/crypto.h"
#include "crypto/encoding.h"

#include <gtest/gtest.h>

namespace {

using react::Answers;
using react::Reacts;

// Parsing is exact: a capital letter or a leading blank is enough for refusal. The refused word is
// quoted back with its own quotes escaped, so a"b appears in the message as a\"b.
TEST(ReactSettings, ParseAndJson) {
    EXPECT_EQ(*Reacts::parse("mine"), Reacts::Mine);
    EXPECT_EQ(*Answers::parse("own"), Answers::Own);
    EXPECT_EQ(Reacts::parse("Mine").error(),
              "what the agent reacts to must be click, mine, anyone or every, not \"Mine\"");
    EXPECT_EQ(Reacts::parse(" mine").error(),
              "what the agent reacts to must be click, mine, anyone or every, not \" mine\"");
    EXPECT_EQ(Answers::parse("a\"b").error(), "the answers must be review or own, not \"a\\\"b\"");
    // Each value has to survive writing and reading back. The list is kept by hand, so a new value
    // is not covered until it is added here.
    for (auto r : {Reacts::Click, Reacts::Mine, Reacts::Anyone, Reacts::Every})
        EXPECT_EQ(*react::reacts_from_json(react::to_json(Reacts(r))), r);
    EXPECT_EQ(json::write(react::to_json(Answers(Answers::Review))), "\"review\"");
    // A JSON string that is not one of the known words must fail with a message naming the
    // accepted ones. The find call ties the test to that list and not to the whole sentence.
    auto bad = react::reacts_from_json(json::Ordered("all"));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("click, mine, anyone, every"), std::string::npos);
    // A number is refused outright and not taken as the position of a value.
    EXPECT_FALSE(react::answers_from_json(json::Ordered(1)));
}

TEST(ReactSettings, WarningsAndReadingActions) {
    EXPECT_TRUE(react::warning_signs(std::nullopt, Answers::Review, Reacts::Click, false).empty());
    // The four arguments each raise one warning here, and their order in the result is part of
    // what is checked. The first argument's text is passed through unchanged as the first
    // warning's text.
    auto all = react::warning_signs("others can read /x", Answers::Own, Reacts::Every, true);
    std::vector<std::string> kinds;
    for (const auto &w : all)
        kinds.push_back(w.kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"private", "own", "every", "tools"}));
    EXPECT_EQ(all[0].text, "others can read /x");
    EXPECT_EQ(react::warning_signs(std::nullopt, Answers::Review, Reacts::Anyone, false),
              (std::vector<react::WarningSign>{
                  {"this agent answers when anyone mentions it", "anyone"}}));

    for (const char *yes : {"Read", " GET ", "search", "\u3000list\t"})
        EXPECT_TRUE(react::action_is_reading(yes)) << yes;
    // The whole word must match: "reads" and "get_all" merely contain a reading word, and a blank
    // name is not reading either.
    for (const char *no : {"reads", "get_all", "", "   ", "write"})
        EXPECT_FALSE(react::action_is_reading(no)) << no;
    // An empty list holds nothing beyond reading, while a single other action among reading ones
    // is enough to turn the answer to true.
    EXPECT_FALSE(react::actions_more_than_reading({}));
    EXPECT_FALSE(react::actions_more_than_reading({"read", "list"}));
    EXPECT_TRUE(react::actions_more_than_reading({"read", "delete"}));
}

TEST(AutoStart, RequestId) {
    auto id = react::auto_request_id("0123456789ab", "room1", "msg1");
    // The hashed text is a fixed heading, the agent, the room and the message, joined by newlines
    // with none at the end. Changing any of this changes the ids.
    std::string text = "quendal auto start\n0123456789ab\nroom1\nmsg1";
    EXPECT_EQ(id, "auto-" + encoding::hex(crypto::sha256(crypto::view(text))).substr(0, 48));
    // Computed independently: printf ... | sha256sum.
    EXPECT_EQ(id, "auto-df6b616ce5d3262b53edcbdbd5b4cb82b581b1b2f836cedd");
    // Five characters of "auto-" plus the first 48 of the 64 hex digits make 53.
    EXPECT_EQ(id.size(), 53u);
    // The same agent, room and message must give the same id again, and another message a
    // different one.
    EXPECT_EQ(id, react::auto_request_id("0123456789ab", "room1", "msg1"));
    EXPECT_NE(id, react::auto_request_id("0123456789ab", "room1", "msg2"));
}

TEST(AutoStart, DecisionTable) {
    const std::string agent = "0123456789ab", room = "r", owner = "owner";
    const std::int64_t now = 10'000'000;
    struct Msg {
        std::optional<std::string> agent;
        std::string person;
        // Milliseconds before now; a negative age puts the message in the future.
        std::int64_t age;
        bool by_person, mentions;
    };
    const Msg owner_mention{std::nullopt, owner, 0, true, true};
    const Msg other_mention{std::nullopt, "other", 0, true, true};
    // Carries the owner's id but was posted by an agent, so Reacts::Mine must not be satisfied by
    // the person's id alone.
    const Msg owners_agent_mention{"bbbbbbbbbbbb", owner, 0, false, true};
    const Msg plain{std::nullopt, "other", 0, true, false};
    const Msg self{agent, owner, 0, false, true};
    auto aged = [](Msg m, std::int64_t age) {
        m.age = age;
        return m;
    };
    enum Want { None, Mention, Every, Sus };
    struct Case {
        const char *what;
        Reacts reacts;
        Msg msg;
        bool too_many, suspicious;
        Want want;
    };
    // Rows that differ in one input show which rule wins. An age of 3'600'000 ms still starts the
    // agent and 3'600'001 does not. A suspicious message is reported ahead of the too-many limit,
    // yet just where it would otherwise have started the agent: with Click, when too old or when
    // not mentioned, the result stays empty.
    const Case cases[] = {
        {"click never starts", Reacts::Click, owner_mention, false, false, None},
        {"click, suspicious", Reacts::Click, owner_mention, false, true, None},
        {"own post never starts", Reacts::Every, self, false, false, None},
        {"mine: owner mentions", Reacts::Mine, owner_mention, false, false, Mention},
        {"mine: other person", Reacts::Mine, other_mention, false, false, None},
        {"mine: owner's agent", Reacts::Mine, owners_agent_mention, false, false, None},
        {"anyone: other person", Reacts::Anyone, other_mention, false, false, Mention},
        {"anyone: no mention", Reacts::Anyone, plain, false, false, None},
        {"every: plain message", Reacts::Every, plain, false, false, Every},
        {"every: exactly one hour", Reacts::Every, aged(plain, 3'600'000), false, false, Every},
        {"every: one hour and 1 ms", Reacts::Every, aged(plain, 3'600'001), false, false, None},
        {"every: from the future", Reacts::Every, aged(plain, -5'000), false, false, Every},
        {"too many in a row", Reacts::Every, plain, true, false, None},
        {"suspicious beats too many", Reacts::Every, plain, true, true, Sus},
        {"suspicious but too old", Reacts::Every, aged(plain, 3'600'001), false, true, None},
        {"suspicious but not mentioned", Reacts::Anyone, plain, false, true, None},
    };
    // The answer mode must change nothing but the mode word in a start, so the table runs once for
    // each mode.
    for (Answers answers : {Answers::Review, Answers::Own}) {
        for (const auto &c : cases) {
            react::NewMessage m{c.msg.agent,     "m1",          c.msg.person, now - c.msg.age,
                                c.msg.by_person, c.msg.mentions};
            auto got = react::automatic_start(agent, room, owner, answers, c.reacts, m, now,
                                              c.too_many, c.suspicious);
            std::string mode = answers == Answers::Own ? "own" : "review";
            std::optional<react::AutoStart> want;
            auto id = react::auto_request_id(agent, room, "m1");
            if (c.want == Mention)
                want = react::Start{id, "mention", mode};
            if (c.want == Every)
                want = react::Start{id, "every", mode};
            if (c.want == Sus)
                want = react::Suspicious{"m1"};
            EXPECT_EQ(got, want) << c.what << " / " << mode;
        }
    }
    // Ages beyond the 64-bit range saturate instead of wrapping.
    react::NewMessage ancient{std::nullopt, "m1", "other", INT64_MIN, true, false};
    // INT64_MAX minus INT64_MIN is 2^64 - 1, which wraps to -1 in 64 bits. The message would then
    // look 1 ms ahead of now and start the agent, as the row with age -5'000 does.
    EXPECT_FALSE(react::automatic_start(agent, room, owner, Answers::Review, Reacts::Every, ancient,
                                        INT64_MAX, false, false));
    EXPECT_EQ(react::mention_notification("Ann", "Helper"), "Ann asks Helper to reply");
}

} // namespace
