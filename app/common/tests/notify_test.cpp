// The rules of desktop notifications: which new messages notify and what the notifications say.
#include "app/common/notify.h"
#include "core/records/message.h"
#include "core/store/store.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

namespace {

using notify::FileKind;
using notify::Level;
using notify::NewMessage;
using notify::Notification;

// Follows new messages on their way to desktop notifications: own messages and those ruled out by
// the room's level or the focused view are dropped, and the rest are grouped by room, put newest
// first and collapsed when there are too many rooms. Further tests cover the title and body texts,
// the folding and cutting they rely on, and the names mentions get from a store. Most inputs start
// from this helper, which fixes the sender and derives the room name from the id, and then change
// single fields.
NewMessage msg(std::string room, std::int64_t time, std::string text = "hi") {
    NewMessage m;
    m.sender = "Bob";
    m.room = room;
    m.room_name = "Room " + room;
    m.text = std::move(text);
    m.time = time;
    return m;
}

TEST(Notify, WhichMessagesNotify) {
    NewMessage plain = msg("r1", 1);
    NewMessage mention = msg("r1", 1);
    mention.mentions_me = true;
    // Copied from the mention, so the own rows show that a person's own message stays silent even
    // when it mentions them.
    NewMessage own = mention;
    own.own = true;
    const std::optional<std::string> r1 = "r1", r2 = "r2", spaced = " r1";
    struct Case {
        const char *what;
        NewMessage m;
        std::optional<Level> level; // none: no entry, so all
        std::optional<std::string> in_view;
        bool focused;
        bool notifies;
    } cases[] = {
        {"no entry counts as all", plain, std::nullopt, r2, true, true},
        {"all", plain, Level::all, std::nullopt, true, true},
        {"all, focused on the room", plain, Level::all, r1, true, false},
        {"all, room in view but not focused", plain, Level::all, r1, false, true},
        {"all, focused on another room", plain, Level::all, r2, true, true},
        {"in view compares bytes", plain, Level::all, spaced, true, true},
        {"mentions without a mention", plain, Level::mentions, std::nullopt, false, false},
        {"mentions with a mention", mention, Level::mentions, std::nullopt, false, true},
        {"mentions, focused on the room", mention, Level::mentions, r1, true, false},
        {"mentions, not focused", mention, Level::mentions, r1, false, true},
        {"none", mention, Level::none, std::nullopt, false, false},
        {"own at all", own, Level::all, std::nullopt, false, false},
        {"own at mentions", own, Level::mentions, std::nullopt, false, false},
    };
    for (const auto &c : cases) {
        std::map<std::string, Level> levels;
        // Without a level the map stays empty, which is how the first row reaches the default of
        // all.
        if (c.level)
            levels.emplace("r1", *c.level);
        auto got = notify::notifications_for({c.m}, levels, c.in_view, c.focused);
        EXPECT_EQ(got.size(), c.notifies ? 1u : 0u) << c.what;
    }
}

TEST(Notify, GroupingOrderAndCollapsing) {
    // Seven rooms: the four newest kept, then one for the other three.
    std::vector<NewMessage> seven;
    // Room r0 gets time 100 and r6 time 106, so the rooms arrive in the reverse of the expected
    // order and a result left in arrival order would fail.
    for (int i = 0; i < 7; ++i)
        seven.push_back(msg("r" + std::to_string(i), 100 + i, "m" + std::to_string(i)));
    auto got = notify::notifications_for(seven, {}, std::nullopt, false);
    std::vector<Notification> want{{"Bob in Room r6", "m6"},
                                   {"Bob in Room r5", "m5"},
                                   {"Bob in Room r4", "m4"},
                                   {"Bob in Room r3", "m3"},
                                   {"quendal", "and 3 more chats"}};
    EXPECT_EQ(got, want);
    // Exactly five rooms: five room notifications.
    seven.resize(5);
    // The resize keeps r0 to r4, so r0, the oldest, takes the fifth place with its own text
    // instead of a summary of the remaining chats.
    got = notify::notifications_for(seven, {}, std::nullopt, false);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got.back(), (Notification{"Bob in Room r0", "m0"}));

    // Equal newest times order by room id; not by arrival.
    got = notify::notifications_for({msg("rb", 5, "b"), msg("ra", 5, "a"), msg("rc", 4, "c")}, {},
                                    std::nullopt, false);
    // The room rb arrives first but shares time 5 with ra, so the ids decide; rc has time 4 and
    // comes last. The size is asserted because the lines below index the result.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].body, "a");
    EXPECT_EQ(got[1].body, "b");
    EXPECT_EQ(got[2].body, "c");

    // Several messages of a room: their count, the title of the newest (the last of equals).
    NewMessage later = msg("r1", 9);
    later.sender = "Carol";
    NewMessage equal = msg("r1", 9);
    equal.sender = "Dan";
    // This is the newest message, but being own it neither counts nor gives the title. Times 3, 9,
    // 1 and 9 remain, which makes four, and Dan wins over Carol by coming later with the same
    // time.
    NewMessage mine = msg("r1", 20);
    mine.own = true;
    got = notify::notifications_for({msg("r1", 3), later, msg("r1", 1), equal, mine}, {},
                                    std::nullopt, false);
    EXPECT_EQ(got, (std::vector<Notification>{{"Dan in Room r1", "4 new messages"}}));
}

TEST(Notify, Texts) {
    // The keys are the numbers written after "mention:" in a link, so a link to 0 shows as @Ann
    // whatever label it carries.
    const std::map<std::size_t, std::string> names{{0, "Ann"}, {3, "Bo"}};
    std::string long_text;
    for (int i = 0; i < 13; ++i)
        long_text += "ééééééééé "; // 10 characters, 19 bytes
    struct Case {
        const char *what;
        NewMessage m;
        std::string title, body;
    } cases[] = {
        {"plain", msg("r", 1, "  hello \n\t world  "), "Bob in Room r", "hello world"},
        {"130 characters", msg("r", 1, long_text.substr(0, long_text.size() - 1) + "x"),
         "Bob in Room r", ""},
        {"mention link", msg("r", 1, "hi [@ann](mention:0)!"), "Bob in Room r", "hi @Ann!"},
        {"photo", msg("r", 1, " \n "), "Bob in Room r", "sent a photo"},
        {"photo and file", msg("r", 1, ""), "Bob in Room r", "sent a file"},
        {"nothing", msg("r", 1, ""), "Bob in Room r", "sent a message"},
        {"suspicious", msg("r", 1, ""), "Bob in Room r", "a suspicious message in Room r"},
        {"new key over a mention", msg("r", 1, "[x](mention:0)"), "Bob in Room r",
         "A message from Bob's new key, not accepted yet"},
        {"private chat", msg("r", 1, "yo"), "Bob", "yo"},
        {"hidden and spaced names", msg("r", 1, "x"), "B\u200Bo [U+200B]b in My room", "x"},
    };
    // The table sets only what the helper takes, and the other fields are filled in here by row
    // index. A row inserted or moved in the table shifts these assignments, so the indexes must
    // change with it.
    cases[2].m.mention_names = names;
    // This row's text is only white space and folds to nothing, so the attachments choose the
    // body: a lone photo reads "sent a photo", while a photo next to another kind of file reads
    // "sent a file".
    cases[3].m.files = {FileKind::photo};
    cases[4].m.files = {FileKind::photo, FileKind::file};
    cases[6].m.suspicious = true;
    // The message has text and mentions this person, yet the body holds only the notice about the
    // new key and nothing of that text.
    cases[7].m.unaccepted_key = true;
    cases[7].m.mentions_me = true;
    cases[7].m.mention_names = names;
    cases[8].m.private_chat = true;
    // The leading space goes and the space with the no-break space folds into one, but a
    // zero-width space is spelled out as [U+200B], so it stays visible in the title.
    cases[9].m.sender = " B\u200Bo \u00A0\u200Bb";
    cases[9].m.room_name = "My\u3000room ";
    // Replaces the title given in the table for this row; this is the value that gets compared.
    cases[9].title = "B[U+200B]o [U+200B]b in My room";
    for (auto &c : cases) {
        EXPECT_EQ(notify::title(c.m), c.title) << c.what;
        if (std::string(c.what) == "130 characters") {
            std::string b = notify::body(c.m);
            EXPECT_TRUE(b.ends_with("\u2026"));
            // The 130 characters are cut to 120 with the ellipsis included, so 119 are kept. That
            // is 11 whole groups of 19 bytes, 209 bytes, plus 9 two-byte letters, 18 bytes: 227
            // bytes before the ellipsis.
            EXPECT_EQ(b, long_text.substr(0, 119 / 10 * 19 + 119 % 10 * 2) + "\u2026");
            continue;
        }
        EXPECT_EQ(notify::body(c.m), c.body) << c.what;
    }
}

TEST(Notify, PlainSummaryAndCut) {
    // The name at 12 serves two rows: "mention:12" shows that a number may have several digits,
    // and "mention:012" stays as written although 12 has a name, because a leading zero is not
    // accepted.
    const std::map<std::size_t, std::string> names{{0, "Ann"}, {12, "Twelve"}};
    struct Case {
        std::string in, out;
    } cases[] = {
        {"[a](mention:0)", "@Ann"},
        {"x [a](mention:12) y", "x @Twelve y"},
        {"![a](mention:0)", "![a](mention:0)"},
        {"\\[a](mention:0)", "\\[a](mention:0)"},
        {"[a](mention:012)", "[a](mention:012)"},
        {"[a](mention:1)", "[a](mention:1)"},
        {"[a[b](mention:0)", "[a@Ann"},
        {"[a] (mention:0)", "[a] (mention:0)"},
        {"[a](mention:)", "[a](mention:)"},
        {"[a](mention:0x)", "[a](mention:0x)"},
        {"[a](mention:99999999999999999999)", "[a](mention:99999999999999999999)"},
        {"[a](link:0)", "[a](link:0)"},
        {"[a](mention:0", "[a](mention:0"},
        {"[", "["},
        {"**bold** [a](mention:0)[b](mention:0)", "**bold** @Ann@Ann"},
        {"a\u2028\u2029b\u0085c\u00A0d", "a b c d"},
    };
    // A link that is malformed, has no name for its number, or follows an exclamation mark or a
    // backslash stays as written. In "[a[b](mention:0)" the link starts at the inner bracket, so
    // "[a" is left in front of @Ann. The last row shows that the Unicode line and paragraph
    // separators, U+0085 and the no-break space fold like ordinary white space.
    for (const auto &c : cases)
        EXPECT_EQ(notify::plain_summary(c.in, names), c.out) << c.in;

    EXPECT_EQ(notify::cut(std::string(120, 'a'), 120), std::string(120, 'a'));
    // The ellipsis counts towards the limit: 121 characters become 119 and the ellipsis, while
    // exactly 120 stay whole.
    EXPECT_EQ(notify::cut(std::string(121, 'a'), 120), std::string(119, 'a') + "\u2026");
    EXPECT_EQ(notify::cut("ééé", 2), "é\u2026");
    // With a limit of zero a text that had to be cut still gives the ellipsis, but an empty text
    // needs no cut and stays empty.
    EXPECT_EQ(notify::cut("ab", 0), "\u2026");
    EXPECT_EQ(notify::cut("", 0), "");
    EXPECT_EQ(notify::collapse(" \t\n"), "");
}

TEST(Notify, DraftAndMentionRule) {
    // The space after Helper survives in front of the 's, while the white space around and inside
    // the room name folds into single spaces. Trimming the agent's name by itself would break this
    // expectation.
    EXPECT_EQ(notify::draft_notification("Helper ", "  the\nroom"),
              (Notification{"quendal", "Helper 's draft is ready in the room"}));
    const std::optional<std::string> r = "r";
    // For a mention, the levels all and mentions act alike and none silences it. A room in view
    // silences it only together with focus; either one alone does not.
    EXPECT_FALSE(notify::should_notify_mention(Level::none, "r", std::nullopt, false));
    EXPECT_TRUE(notify::should_notify_mention(Level::all, "r", r, false));
    EXPECT_TRUE(notify::should_notify_mention(Level::mentions, "r", std::nullopt, true));
    EXPECT_FALSE(notify::should_notify_mention(Level::mentions, "r", r, true));
    EXPECT_FALSE(notify::should_notify_mention(Level::all, "r", r, true));
}

} // namespace

namespace {

// The names mentions are shown by, from a real store: another person's agent, a person by
// nickname, an unknown person, and this person.
TEST(Notify, MentionNamesFromTheStore) {
    // Declared before the store, so it is destroyed after it.
    test_support::TempDir dir;
    auto st = store::Store::open(dir.path() / "a.db", test_support::key(), false);
    ASSERT_TRUE(st) << st.error().message();
    const std::string me(32, 'a'), bob(32, 'b'), stranger(32, 'c');
    ASSERT_TRUE(st->create_identity(me + "/laptop"));
    const std::vector<std::uint8_t> bob_key(32, 7);
    ASSERT_TRUE(st->pin_person_key(bob, bob_key, "bob"));
    auto names = notify::mention_names(*st, "room1", me,
                                       {message::Mention::of_agent(bob, "bbbbbbbbbbbb"),
                                        message::Mention::of_person(bob),
                                        message::Mention::of_person(stranger)});
    // The keys are positions in the list of mentions passed in. The stranger was never pinned in
    // this store, so a fixed phrase stands in for the name instead of the id or an error.
    EXPECT_EQ(names, (std::map<std::size_t, std::string>{
                         {0, "Bot bob"}, {1, "bob"}, {2, "unknown person"}}));
    EXPECT_EQ(notify::plain_summary("[x](mention:1), [y](mention:2)", names),
              "@bob, @unknown person");
}

} // namespace
