// Search results over a real store: snippets of message texts, attachments and kept files,
// labels of rooms and authors, and the kept files whose text could not be read.
#include "app/commands/rooms/search.h"

#include "core/files/files.h"
#include "core/files/keep.h"
#include "core/records/utf8.h"
#include "core/store/messages.h"
#include "core/testing/test_support.h"
#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace {

using test_support::TempDir;

// Checks what a search shows, first with the functions that cut a snippet from a text, then with
// whole searches over a store in a temporary directory. Messages, attachments and sealed kept
// files are added through the fixture, and search() returns the finished results while raw()
// returns the store's own hits. Where a result falls back on the store's snippet, the expected
// text is built from raw() with its marks removed. Lengths are counted in characters, not bytes,
// with a limit of 160 before the ellipsis is added.
const std::string ann(32, 'a');
const std::string bob(32, 'b');
// Stands at each side where text was cut off. It is one character but three bytes, and it comes on
// top of the 160.
const std::string el = "…";

// n words "wNNN" of 4 characters and a space each, from `first`: 5 characters a word.
std::string filler(int n, int first = 0) {
    std::string out;
    // The remainder keeps each number at three digits, and so each word at one width: 899 gives
    // 999, and 900 starts again at 100.
    for (int i = 0; i < n; ++i)
        out += "w" + std::to_string(100 + (first + i) % 900) + " ";
    return out;
}

// A substring counted in characters: the first loop finds the byte where character `from` starts,
// the second goes n characters further. Both stop at the end of the text, so a range past the end
// gives less or nothing.
std::string chars(std::string_view text, std::size_t from, std::size_t n) {
    std::size_t at = 0, k = 0;
    for (; at < text.size() && k < from; ++k)
        at += utf8::at(text, at).size;
    std::size_t end = at;
    for (k = 0; end < text.size() && k < n; ++k)
        end += utf8::at(text, end).size;
    return std::string(text.substr(at, end - at));
}

TEST(SnippetText, TermsMatchingAndWindow) {
    const std::string long_text = filler(100) + "needle " + filler(98, 100); // 997 characters
    // A match is centred in a window of 160. "needle" has 6 characters and starts at 500, so (160
    // - 6) / 2 = 77 go before it and the window starts at 423. "été" has 3 and starts at 300: 157
    // / 2 rounds down to 78, giving 222. A term longer than the window has no room before it, so
    // the window starts with the term.
    struct Case {
        std::string name, text, query;
        // Empty when the query holds no term, as with " -- ", or when no term is found; it is not
        // the same as an empty snippet.
        std::optional<std::string> snippet;
    } cases[] = {
        {"no term in the query", "anything", " -- ", std::nullopt},
        {"no match", "anything", "else", std::nullopt},
        {"a term longer than the text", "ab", "abc", std::nullopt},
        {"a short text is whole", "Short Text", "TEXT", "Short Text"},
        {"upper case in the text", "ΣΟΦΙΑ says", "σοφια", "ΣΟΦΙΑ says"},
        {"upper case in the query", "σοφια says", "ΣΟΦΙΑ", "σοφια says"},
        {"a number of category No", "x\u00B2 y", "\u00B2", "x\u00B2 y"},
        {"a two-character lower case never matches", "\u0130stanbul", "istanbul", std::nullopt},
        {"nor does a term whose lower case is two characters", "i\u0307stanbul", "\u0130stanbul",
         "i\u0307stanbul"},
        {"matched in the middle", long_text, "needle", el + chars(long_text, 500 - 77, 160) + el},
        {"characters, not bytes", std::string(300, 'x') + "\u00E9t\u00E9 " + std::string(300, 'y'),
         "ÉTÉ",
         el +
             chars(std::string(300, 'x') + "\u00E9t\u00E9 " + std::string(300, 'y'), 300 - 78,
                   160) +
             el},
        {"a term over 160 characters starts the window",
         std::string(100, 'a') + std::string(200, 'b') + std::string(100, 'c'),
         std::string(200, 'b'), el + std::string(160, 'b') + el},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(commands::snippet_text(c.text, c.query), c.snippet);
    }
}

TEST(PlainSnippet, MarksGoneAndCutAt160) {
    EXPECT_EQ(commands::plain_snippet("a \x01word\x02 …"), "a word …");
    // Exactly at the limit: 159 letters and one two-byte letter are 160 characters but 161 bytes,
    // with two marks around them. Counting bytes or marks would cut it.
    const std::string exact = "\x01" + std::string(159, 'x') + "\u00E9\x02";
    EXPECT_EQ(commands::plain_snippet(exact), std::string(159, 'x') + "\u00E9");
    EXPECT_EQ(commands::plain_snippet(std::string(170, 'y')), std::string(160, 'y') + el);
}

// Each test gets a fresh store with one pinned person, one named room and one room without a name,
// which the label checks rely on.
class SearchHits : public ::testing::Test {
protected:
    // Declared before the store so that it is destroyed after it: the database is closed before
    // its directory is removed.
    TempDir dir;
    std::optional<store::Store> st;
    int next = 0;

    void SetUp() override {
        auto opened = store::Store::open(dir / "store.db", test_support::key(), false);
        ASSERT_TRUE(opened) << opened.error().message();
        st.emplace(std::move(*opened));
        ASSERT_TRUE(st->create_identity(ann + "/desk"));
        // Only bob is pinned, so results show his nickname, while ann's messages come out as from
        // an unknown person.
        ASSERT_TRUE(st->pin_person_key(bob, std::vector<std::uint8_t>(32, 7), "bobby"));
        ASSERT_TRUE(st->create_room("r1", "Room One"));
        ASSERT_TRUE(st->create_room("unnamed-room", "x"));
        // create_room takes a name, so the room gets one first and then loses the row, which
        // leaves a room that exists but has no name to show.
        ASSERT_TRUE(st->conn().run("DELETE FROM room_names WHERE room = 'unnamed-room'"));
        ASSERT_TRUE(st->conn().run("INSERT OR REPLACE INTO room_names (room, name) VALUES"
                                   " ('r1', 'Room One')"));
    }

    std::string add(const std::string &room, const std::string &author, const std::string &text,
                    std::int64_t at, std::vector<store::Attachment> attachments = {}) {
        store::Message m;
        // A counter gives m0, m1 and so on, unique within a test; the order of results comes from
        // `at`.
        m.id = "m" + std::to_string(next++);
        m.room = room;
        m.author = author;
        m.sent_at = at;
        m.text = text;
        auto r = store::insert_message(st->conn(), m, attachments);
        EXPECT_TRUE(r) << r.error().message();
        return m.id;
    }

    // A message with a kept text file, sealed into its kept place, marked kept. A bad key
    // leaves its text unreadable for search.
    void add_kept(const std::string &room, const std::string &name, const std::string &text,
                  std::int64_t at, bool bad_key = false) {
        // The ref is made from the new message's id, so each kept file has its own ref and its own
        // path.
        const std::string id = add(room, bob + "/phone", "a file", at);
        const std::string ref = "ref-" + id;
        auto path = keep::kept_path(*st, room, ref);
        ASSERT_TRUE(path);
        std::filesystem::create_directories(path->parent_path());
        auto f = files::File::create(*path);
        ASSERT_TRUE(f);
        auto sealed = files::encrypt(crypto::view(text), *f);
        ASSERT_TRUE(sealed);
        // The size is that of the plain text, not of the sealed file. "abc" cannot be a key, as
        // three hex digits do not make whole bytes, while the hash stays right so that only the
        // key is at fault.
        message::FileRef file{name,
                              "text/plain",
                              text.size(),
                              ref,
                              bad_key ? "abc" : encoding::hex(sealed->key),
                              encoding::hex(sealed->sha256)};
        ASSERT_TRUE(store::insert_files(st->conn(), room, id, {file}));
        // Set last, when the sealed copy and the row with its key are both there. It succeeds with
        // a bad key too; that failure shows up in not_searchable_by_room.
        ASSERT_TRUE(st->mark_file_kept(room, ref, at));
    }

    std::vector<commands::SearchHit> search(const std::string &query,
                                            std::optional<std::string> room = std::nullopt) {
        auto found = commands::search_messages(*st, query, room);
        EXPECT_TRUE(found) << found.error();
        // An error is recorded above and gives an empty list, so callers fail on their size check
        // and do not read a missing value.
        return found ? *found : std::vector<commands::SearchHit>{};
    }
    std::vector<store::Hit> raw(const std::string &query) {
        auto hits = st->search(query, {});
        EXPECT_TRUE(hits) << hits.error().message();
        return hits ? *hits : std::vector<store::Hit>{};
    }
};

TEST_F(SearchHits, SnippetsOfTextsAttachmentsAndFiles) {
    const std::string forty = "The quick needle of exactly forty chars.";
    ASSERT_EQ(forty.size(), 40u);
    // "startword " is 10 characters and 198 words of 5 are 990, which makes 1,000; the text below
    // adds up the same way with its word at the end.
    const std::string start = "startword " + filler(198); // 1,000 characters
    const std::string end = filler(198) + "endingword";   // 1,000 characters
    // yankee starts at 60 * 5 = 300 and zulu at 300 + 7 + 400 = 707. The query names zulu first,
    // yet the window is placed by yankee: 300 - 77 = 223.
    const std::string two = filler(60) + "yankee " + filler(80) + "zulu " + filler(50);
    // Both terms match at 300, since alphabet begins with alpha. The start tells which one won:
    // alpha gives (160 - 5) / 2 = 77 characters before it, alphabet would give 76.
    const std::string tie = filler(60) + "alphabet " + filler(80) + "alpha " + filler(50);
    const std::string turkish = "\u0130STANBUL " + filler(40);
    // The words are long so that a few of them already pass 160 characters: 9 for "filematch" and
    // 7 * 31 = 217 make 226.
    std::string long_words; // seven words of 30 characters
    for (char c = 'q'; c <= 'w'; ++c)
        long_words += " " + std::string(30, c);
    ASSERT_EQ(utf8::count(start), 1000u);
    ASSERT_EQ(utf8::count(end), 1000u);

    add("r1", ann + "/desk", forty, 10);
    add("r1", ann + "/desk", start, 11);
    add("r1", ann + "/desk", end, 12);
    add("r1", ann + "/desk", two, 13);
    add("r1", ann + "/desk", tie, 14);
    add("r1", ann + "/desk", turkish, 15);
    add("r1", ann + "/desk", "see the file", 16, {{"long.txt", "filematch" + long_words}});
    add_kept("r1", "kept.md", "keptword" + long_words, 17);

    // The store's own snippet of the Turkish text, for the case where the window finds nothing.
    auto turkish_raw = raw("istanbul");
    ASSERT_EQ(turkish_raw.size(), 1u);
    std::string turkish_store = turkish_raw[0].snippet;
    // The store puts these two bytes around a matched word; they must not reach a result, so the
    // expected text loses them too.
    std::erase(turkish_store, '\x01');
    std::erase(turkish_store, '\x02');
    // A file's match: the store's snippet without marks, over 160 characters, cut.
    auto cut_store = [&](const std::string &query) {
        auto hits = raw(query);
        EXPECT_EQ(hits.size(), 1u);
        std::string plain = hits.empty() ? std::string() : hits[0].snippet;
        std::erase(plain, '\x01');
        std::erase(plain, '\x02');
        // Makes sure that the case tests the cut at all: a store snippet of 160 characters or
        // fewer would be shown whole.
        EXPECT_GT(utf8::count(plain), 160u);
        // A store snippet is cut from its beginning, with no centring on the match, so an ellipsis
        // is added at the end alone.
        return chars(plain, 0, 160) + el;
    };

    // Near an edge the window is moved to fit and still has 160 characters: a match at 0 shows 0
    // to 160 with an ellipsis after it, and one at the end shows 840 to 1,000 with an ellipsis
    // before it. Plain substr will do for these texts because they are ASCII, one byte a
    // character.
    struct Case {
        std::string name, query, snippet;
    } cases[] = {
        {"a 40-character text is whole and unmarked", "needle", forty},
        {"matched near the start", "startword", start.substr(0, 160) + el},
        {"matched near the end", "endingword", el + end.substr(1000 - 160)},
        {"the earlier match places the window", "zulu-yankee", el + two.substr(300 - 77, 160) + el},
        {"at one place the shorter term wins", "alphabet-alpha",
         el + tie.substr(300 - 77, 160) + el},
        {"a two-character lower case falls back to the store's snippet", "istanbul", turkish_store},
        {"an attachment's match uses the store's snippet", "filematch", cut_store("filematch")},
        {"a kept file's match uses the store's snippet", "keptword", cut_store("keptword")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto hits = search(c.query);
        // Each query matches one of the messages added above, so a new text here must not contain
        // another case's word.
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].snippet, c.snippet);
        EXPECT_EQ(hits[0].snippet.find_first_of("\x01\x02"), std::string::npos);
    }
}

TEST_F(SearchHits, LabelsOneResultPerMessageAndAtMost50) {
    // A message matching by its text and two attachments is one result.
    const std::string both = add("r1", bob + "/phone", "orchid here", 100,
                                 {{"a.txt", "orchid notes"}, {"b.txt", "more orchid"}});
    // Sent at 90, before the other message's 100, so it comes second.
    add("unnamed-room", ann + "/desk", "orchid too", 90);
    auto hits = search("orchid");
    ASSERT_EQ(hits.size(), 2u);
    // The first of the message's rows gives the snippet.
    const std::set<std::string> rows{"orchid here", "orchid notes", "more orchid"};
    EXPECT_TRUE(rows.contains(hits[0].snippet)) << hits[0].snippet;
    // Which of the three matching rows comes first is not fixed. Once the snippet is known to be
    // one of them, it is set to one value so that the whole result can be compared at once.
    hits[0].snippet = "orchid here";
    EXPECT_EQ(hits[0],
              (commands::SearchHit{"r1", "Room One", both, "bobby", "bobby", 100, "orchid here"}));
    // The label is built from the first 8 characters of the room's id, here "unnamed-".
    EXPECT_EQ(hits[1].room_name, "Unnamed room (unnamed-)");
    EXPECT_EQ(hits[1].author, "unknown person");
    // Compared as text, so the names of the fields and their order are checked along with the
    // values.
    EXPECT_EQ(
        commands::to_json(hits[0]).dump(),
        R"({"room":"r1","roomName":"Room One","message":")" + both +
            R"(","author":"bobby","authorNickname":"bobby","at":100,"snippet":"orchid here"})");
    // An author without a nickname has the field left out, not set to null or to an empty text.
    EXPECT_EQ(commands::to_json(hits[1]).dump().find("authorNickname"), std::string::npos);
    EXPECT_EQ(search("orchid", "unnamed-room").size(), 1u);

    // 60 matches: the 50 newest, newest first.
    for (int i = 0; i < 60; ++i)
        add("r1", bob + "/phone", "lotus " + std::to_string(i), 1000 + i);
    hits = search("lotus");
    // The times run from 1000 to 1059, so the 50 newest are 1059 down to 1010 and the ten oldest
    // are dropped.
    ASSERT_EQ(hits.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(hits[i].at, 1059 - i);
}

TEST_F(SearchHits, FilesNotSearchableByRoom) {
    auto none = commands::not_searchable_by_room(*st);
    ASSERT_TRUE(none) << none.error();
    // A store without kept files is no error: the answer is an empty map.
    EXPECT_TRUE(none->empty());

    ASSERT_TRUE(st->create_room("r0", "Zero"));
    // The one readable file; it must not appear in the list although its room does.
    add_kept("r1", "fine.txt", "readable words", 1);
    add_kept("r1", "broken.txt", "unreadable words", 2, true);
    add_kept("r1", "second.txt", "more words", 3, true);
    add_kept("r0", "other.txt", "other words", 4, true);
    auto listed = commands::not_searchable_by_room(*st);
    ASSERT_TRUE(listed) << listed.error();
    // The reason ends with the file's name, so the name stands twice in a line: once as the label
    // in front and once inside the store's error.
    const std::string why = "kept, but its text could not be read for search: store: the key or "
                            "hash of ";
    std::map<std::string, std::vector<std::string>> expected{
        {"r0", {"other.txt: " + why + "other.txt is damaged"}},
        {"r1",
         {"broken.txt: " + why + "broken.txt is damaged",
          "second.txt: " + why + "second.txt is damaged"}},
    };
    // Rooms without unreadable files have no entry at all, and the files of a room are compared in
    // order, broken.txt before second.txt.
    EXPECT_EQ(*listed, expected);
}

} // namespace
