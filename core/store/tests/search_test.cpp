/*
 * Checks the store's message search from the splitting of a query into words to the ordered and
 * filtered hits, and then the indexing of text from kept files. Messages and attachments are
 * written as rows through shared helpers, and most tests compare a compact list of hit ids. For
 * files, a copy is first sealed in the place where the store looks for it, a message then names
 * its key and hash, and marking the file as kept makes the store read and index it. Failures in
 * that last step turn up as a stored reason instead of failing the call.
 */
#include "core/files/files.h"
#include "core/files/keep.h"
#include "core/store/store.h"
#include "core/testing/message_rows.h"
#include "core/testing/test_support.h"
#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace message_rows;
using store::Filter;
using store::Hit;

// Needs no store, since both functions work on plain strings. The last case has a byte that cannot
// occur in UTF-8, and it separates words like punctuation does. Its literal is written in two
// pieces because a hex escape takes in every hex digit that follows, and would swallow the c and
// d.
TEST(SearchTerms, SplitAtEveryCharacterThatIsNotAlphanumeric) {
    struct Case {
        std::string text;
        std::vector<std::string> terms;
    } cases[] = {
        {"", {}},
        {"  ,.!? -- \t\n", {}},
        {"e-mail and snake_case", {"e", "mail", "and", "snake", "case"}},
        {"Zoë😀über", {"Zoë", "über"}},
        {"say \"hi\" OR NEAR(x*) ^y", {"say", "hi", "OR", "NEAR", "x", "y"}},
        // Numbers of categories Nd (Arabic-Indic three), Nl (Roman twelve) and No (one half).
        {"\u0663-\u216B-\u00BD", {"\u0663", "\u216B", "\u00BD"}},
        {"日本語 テキスト", {"日本語", "テキスト"}},
        {"ab\xff"
         "cd",
         {"ab", "cd"}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(store::search_terms(c.text), c.terms) << c.text;
    }
    // Each term is put in double quotes, so that a word like OR is searched for as text and not
    // read as an operator. Terms that stand side by side must all match.
    EXPECT_EQ(store::match_expression({"e", "mail"}), "\"e\" \"mail\"");
}

// Builds a filter from a lambda, so that a test can set the fields it needs inside an expression
// and leave the others at their defaults.
template <class F> Filter with(F set) {
    Filter f;
    set(f);
    return f;
}

class SearchStore : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = store::Store::open(dir / "store.db", test_support::key(), false);
        ASSERT_TRUE(s) << s.error().message();
        st.emplace(std::move(*s));
        add_room(c(), "r1");
        add_room(c(), "r2");
    }
    db::Connection &c() { return st->conn(); }
    // Reports a failed search as a test failure and returns an empty list, so the caller can go on
    // without touching a missing result.
    std::vector<Hit> find(const std::string &text, const Filter &f = {}) {
        auto hits = st->search(text, f);
        EXPECT_TRUE(hits) << hits.error().message();
        return hits ? *hits : std::vector<Hit>{};
    }
    // Shortens hits to strings in the order the store returned them: a message is its id, and a
    // hit in a file is the id, a colon and the file name, such as "a:report.txt".
    std::vector<std::string> ids(const std::string &text, const Filter &f = {}) {
        std::vector<std::string> out;
        for (auto &h : find(text, f))
            out.push_back(h.message_id + (h.file ? ":" + *h.file : ""));
        return out;
    }

    // Declared before st, so that the store is destroyed first and its directory object after it.
    test_support::TempDir dir;
    std::optional<store::Store> st;
};

TEST_F(SearchStore, MatchesWordsIgnoringCaseAndDiacritics) {
    add_message(c(), "m1", "r1", "ann/d1", 100, "Meeting with Zoë tomorrow");
    add_message(c(), "m2", "r1", "ann/d1", 200, "zoetrope");
    add_message(c(), "m3", "r1", "ann/d1", 300, "my e-mail is in snake_case here");

    // Finds "Zoë" but not "zoetrope": the accent is ignored, while the whole word has to match.
    auto hits = find("zoe");
    ASSERT_EQ(hits.size(), 1u);
    // The snippet encloses the matched word between the characters 1 and 2, and the body comes
    // back without marks. The bytes c3 ab are the letter ë in UTF-8.
    EXPECT_EQ(hits[0],
              (Hit{"m1", "r1", "ann/d1", 100, std::nullopt,
                   "Meeting with \x01Zo\xc3\xab\x02 tomorrow", "Meeting with Zoë tomorrow"}));
    EXPECT_EQ(ids("ZOE"), std::vector<std::string>{"m1"});
    // Neither the order of the words nor the punctuation matters, but both words must be there.
    EXPECT_EQ(ids("zoë, MEETING!"), std::vector<std::string>{"m1"});
    EXPECT_TRUE(ids("zo").empty()); // no prefix matching
    EXPECT_EQ(ids("snake_case e-mail"), std::vector<std::string>{"m3"});
    EXPECT_TRUE(ids("e-mail snake_case nothing").empty());
    // A query without any word succeeds with no hits; find would report an error as a failure.
    EXPECT_TRUE(find(" ... !!! ").empty());
}

TEST_F(SearchStore, QuerySyntaxInTheTextIsJustWords) {
    add_message(c(), "m1", "r1", "a/d", 1, "alpha beta");
    add_message(c(), "m2", "r1", "a/d", 2, "alpha OR gamma");
    // Taken as query syntax, each of these would match m1 too, or fail to parse.
    EXPECT_EQ(ids("alpha OR gamma"), std::vector<std::string>{"m2"});
    // Searches for the three words alpha, OR and zzz. No message contains zzz.
    EXPECT_EQ(ids("\"alpha\" OR \"zzz\""), std::vector<std::string>{});
    EXPECT_TRUE(ids("alph*").empty());
    EXPECT_TRUE(ids("NOT beta").empty());
    // The brackets just separate two words, both of which are in m1. In the next query "AND" is a
    // third word, which m1 lacks.
    EXPECT_EQ(ids("alpha)(beta"), std::vector<std::string>{"m1"});
    EXPECT_TRUE(ids("alpha) AND (beta").empty());
    // Needs the words body, alpha, gamma and beta together, so the column prefix, the minus and
    // the caret have no special effect.
    EXPECT_EQ(ids("body:alpha -gamma ^beta"), std::vector<std::string>{});
    EXPECT_EQ(ids("NEAR(alpha beta)").size(), 0u);
}

TEST_F(SearchStore, TermsAreTheIndexsOwnWordsEachOnce) {
    using store::SearchQuery;
    // Ten thousand words that differ in case and punctuation alone, which must shrink to a single
    // term.
    std::string repeated;
    for (int i = 0; i < 10000; ++i)
        repeated += i % 2 ? "Word " : "word, ";
    // The wanted query has two lists: the words the index knows, and the characters that the index
    // drops but the text must still contain. Of several spellings of one word the first is kept,
    // so "Zoë zoe ZOE" gives just "Zoë".
    struct Case {
        std::string text;
        SearchQuery want;
    } cases[] = {
        {"alpha \U0001F130", {{"alpha"}, {"\U0001F130"}}},
        {"a\U0001F130b a", {{"a", "b"}, {"\U0001F130"}}},
        {"Zo\u00eb zoe ZOE", {{"Zo\u00eb"}, {}}},
        {"e-mail snake_case", {{"e", "mail", "snake", "case"}, {}}},
        {"\U0001F600 !!", {{}, {}}}, // emoji are no words, here as in the index
        {repeated, {{"word"}, {}}},
    };
    for (const auto &cs : cases) {
        auto q = store::search_query(c(), cs.text);
        ASSERT_TRUE(q) << q.error().message();
        EXPECT_EQ(*q, cs.want) << cs.text.substr(0, 40);
    }

    // Writes 64 different words twice each. These 128 words are accepted, which shows that the
    // limit counts different words.
    std::string words;
    for (int i = 0; i < 64; ++i)
        words += "w" + std::to_string(i) + " w" + std::to_string(i) + " ";
    EXPECT_TRUE(store::search_query(c(), words));
    EXPECT_TRUE(st->search(words, {}));
    // The hyphen splits this into two new words, so the count goes from 64 to 66 and not to 65.
    words += "one-more";
    auto refused = st->search(words, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), store::StoreError::Kind::Refused);
    EXPECT_EQ(refused.error().message(),
              "refused: a search may hold at most 64 different words, not 66");
}

TEST_F(SearchStore, ALetterTheIndexDropsMustStillBeInTheText) {
    // The index keeps no word for the character U+1F130, so a search for it together with "alpha"
    // finds rows by "alpha" and then checks their text. That drops the message "alpha" while its
    // attachment, which has the character, stays.
    add_message(c(), "both", "r1", "a/d", 1, "alpha \U0001F130 here");
    add_message(c(), "alpha", "r1", "a/d", 2, "alpha only");
    add_message(c(), "other", "r1", "a/d", 3, "\U0001F130 only");
    add_attachment(c(), "alpha", "notes.txt", "alpha \U0001F130 in a file");
    EXPECT_EQ(ids("alpha \U0001F130"), (std::vector<std::string>{"alpha:notes.txt", "both"}));
    EXPECT_EQ(ids("alpha"), (std::vector<std::string>{"alpha:notes.txt", "alpha", "both"}));
    // With no word the index holds there is nothing it could find.
    EXPECT_TRUE(ids("\U0001F130").empty());
}

TEST_F(SearchStore, SnippetMarksTermsAndCutsLongTexts) {
    // Puts the searched word between forty words on either side, so that the snippet has to be cut
    // at both ends and shows an ellipsis at each.
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "word" + std::to_string(i) + " ";
    text += "needle";
    for (int i = 0; i < 40; ++i)
        text += " tail" + std::to_string(i);
    add_message(c(), "m1", "r1", "a/d", 1, text);
    auto hits = find("needle");
    ASSERT_EQ(hits.size(), 1u);
    const auto &s = hits[0].snippet;
    EXPECT_TRUE(s.starts_with("…")) << s;
    EXPECT_TRUE(s.ends_with("…")) << s;
    EXPECT_NE(s.find("\x01needle\x02"), std::string::npos) << s;
    // Cutting applies to the snippet alone; the body is still the full text.
    EXPECT_EQ(hits[0].body, text);
}

TEST_F(SearchStore, WithheldAndHiddenMessagesGiveNoHits) {
    add_message(c(), "shown", "r1", "ann/d1", 1, "secret plan");
    add_message(c(), "withheld", "r1", "eve/d9", 2, "secret plan");
    add_attachment(c(), "withheld", "plan.txt", "secret plan");
    add_message(c(), "hidden", "r1", "ann/d1", 3, "secret plan", true);
    add_attachment(c(), "hidden", "notes.txt", "secret plan");
    // The author is hidden after the messages were written, so rows that are already in the index
    // must drop out too. The other message is hidden by the flag given to add_message. In both
    // cases the attachment's hit disappears along with the message's.
    hide_author(c(), "eve/d9");
    EXPECT_EQ(ids("secret plan"), std::vector<std::string>{"shown"});
    // A text row whose message row is missing still counts.
    ASSERT_TRUE(c().run("INSERT INTO search (body, message_id, room, author, sent_at, file)"
                        " VALUES ('secret plan', 'orphan', 'r1', 'ann/d1', 0, NULL)"));
    // The orphan was sent at 0 and "shown" at 1, so the orphan comes last.
    EXPECT_EQ(ids("secret plan"), (std::vector<std::string>{"shown", "orphan"}));
}

TEST_F(SearchStore, FiltersAndFileRows) {
    add_message(c(), "a", "r1", "ann/d1", 100, "report due");
    add_attachment(c(), "a", "report.txt", "the report draft");
    add_message(c(), "b", "r2", "bob/d1", 200, "report sent");
    add_message(c(), "c", "r1", "bob/d1", 300, "report read");

    auto hits = find("report");
    ASSERT_EQ(hits.size(), 4u);
    // Newest first: 300, 200, then the two rows of message "a" at 100. The file row shares the
    // time of its message and was written after it, so it comes before it.
    EXPECT_EQ(ids("report"), (std::vector<std::string>{"c", "b", "a:report.txt", "a"}));
    for (auto &h : hits) {
        // A hit in a file carries the file name and no body, and a hit in a message carries the
        // body and no file name.
        if (h.file) {
            EXPECT_EQ(*h.file, "report.txt");
            EXPECT_FALSE(h.body);
        } else {
            EXPECT_TRUE(h.body);
        }
    }
    EXPECT_EQ(ids("report", with([](Filter &f) { f.room = "r1"; })),
              (std::vector<std::string>{"c", "a:report.txt", "a"}));
    EXPECT_EQ(ids("report", with([](Filter &f) { f.author = "bob/d1"; })),
              (std::vector<std::string>{"c", "b"}));
    // The author has to be the full identity with its device; the person's part alone matches
    // nothing.
    EXPECT_TRUE(ids("report", with([](Filter &f) { f.author = "bob"; })).empty());
    EXPECT_EQ(ids("report", with([](Filter &f) { f.files_only = true; })),
              std::vector<std::string>{"a:report.txt"});
    // The lower bound includes its own time and the upper bound does not: message "b", sent at
    // 200, is found with from = 200 and missing with before = 200.
    EXPECT_EQ(ids("report", with([](Filter &f) { f.from = 200; })),
              (std::vector<std::string>{"c", "b"}));
    EXPECT_EQ(ids("report", with([](Filter &f) { f.before = 200; })),
              (std::vector<std::string>{"a:report.txt", "a"}));
    // Filters set together must all hold. Message "c" shares the author but is in another room,
    // and its time of 300 is already outside the upper bound.
    EXPECT_EQ(ids("report", with([](Filter &f) {
                      f.from = 100;
                      f.before = 300;
                      f.room = "r2";
                      f.author = "bob/d1";
                  })),
              std::vector<std::string>{"b"});
}

TEST_F(SearchStore, AtMostTheNewest200) {
    // One transaction around the inserts avoids a commit for each of the 250 messages.
    ASSERT_TRUE(c().exec("BEGIN"));
    for (int i = 0; i < 250; ++i)
        add_message(c(), "m" + std::to_string(i), "r1", "a/d", 1000 + i, "common words");
    ASSERT_TRUE(c().exec("COMMIT"));
    auto hits = find("common");
    ASSERT_EQ(hits.size(), 200u);
    // The times run from 1000 to 1249, so the newest 200 are m249 down to m50, and the 50 oldest
    // are cut off.
    EXPECT_EQ(hits.front().message_id, "m249");
    EXPECT_EQ(hits.back().message_id, "m50");
    for (std::size_t i = 1; i < hits.size(); ++i)
        EXPECT_GT(hits[i - 1].sent_at, hits[i].sent_at);
}

// The newest 200 by sent_at, whatever order the messages were written in: each case writes its
// messages in order and the hits must be the matches sorted by sent_at, the later written first
// where two were sent at once.
TEST_F(SearchStore, TheNewest200WhicheverOrderTheMessagesCameIn) {
    struct Written {
        std::string room;
        std::int64_t sent_at;
    };
    struct Case {
        const char *name;
        std::vector<Written> messages;
        Filter filter;
    };
    // Makes n messages whose times start at first and move by step. A negative step writes the
    // newest first, and a step of 0 gives them all the same time.
    auto series = [](const char *room, std::int64_t first, int n, std::int64_t step) {
        std::vector<Written> out;
        for (int i = 0; i < n; ++i)
            out.push_back({room, first + i * step});
        return out;
    };
    auto joined = [](std::vector<Written> a, const std::vector<Written> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Odd positions go to r2, which gets 250 of the 500 messages. A limit applied before the room
    // filter would leave about half of the 200 expected hits.
    std::vector<Written> alternating;
    for (int i = 0; i < 500; ++i)
        alternating.push_back({i % 2 ? "r2" : "r1", 1000 + i});
    // Swaps positions by a fixed calculation, not by a random generator, so each run writes the
    // same mixed order. Swapping loses no message and repeats none.
    std::vector<Written> shuffled = series("r1", 1000, 300, 1);
    for (std::size_t i = 0; i < shuffled.size(); ++i)
        std::swap(shuffled[i], shuffled[(i * 7919) % shuffled.size()]);
    const std::vector<Case> cases = {
        {"in the order sent", series("r1", 1000, 300, 1), {}},
        {"newest first", series("r1", 5000, 300, -1), {}},
        {"an older history written last",
         joined(series("r1", 5000, 150, 1), series("r1", 1000, 200, 1)),
         {}},
        {"one newer message written first",
         joined({{"r1", 99999}}, series("r1", 1000, 250, 1)),
         {}},
        {"sent at the same moment", series("r1", 1000, 260, 0), {}},
        {"shuffled", shuffled, {}},
        {"one room of two", alternating, with([](Filter &f) { f.room = "r2"; })},
        {"fewer than 200", series("r1", 1000, 120, -1), {}},
    };
    int run = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // Empties the index tables as well as the messages, because each case uses the ids from m0
        // upwards again.
        ASSERT_TRUE(c().exec("DELETE FROM search; DELETE FROM search_rows; DELETE FROM messages"));
        const std::string word = "word" + std::to_string(run++);
        ASSERT_TRUE(c().exec("BEGIN"));
        std::vector<std::pair<std::int64_t, std::string>> wanted; // (sent_at, id), write order
        for (std::size_t i = 0; i < k.messages.size(); ++i) {
            const auto &m = k.messages[i];
            const std::string id = "m" + std::to_string(i);
            add_message(c(), id, m.room, "a/d", m.sent_at, word + " text");
            // Messages that the room filter would drop are left out here, so the expected list can
            // be cut to the limit without looking at rooms again.
            if (!k.filter.room || *k.filter.room == m.room)
                wanted.emplace_back(m.sent_at, id);
        }
        ASSERT_TRUE(c().exec("COMMIT"));
        // Sorts positions instead of the messages, since a position also tells the write order.
        // Equal times are decided by the higher position: for 260 messages sent at once the
        // expected hits are m259 down to m60.
        std::vector<std::size_t> order(wanted.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return wanted[a].first != wanted[b].first ? wanted[a].first > wanted[b].first : a > b;
        });
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < order.size() && i < store::search_limit; ++i)
            expected.push_back(wanted[order[i]].second);
        EXPECT_EQ(ids(word, k.filter), expected);
    }
}

// A kept copy sealed by the real sealer in its kept place, and its message with the file.
class KeptText : public SearchStore {
protected:
    // What a message must say about a sealed file: the key and hash as hex text, and the size of
    // the plain text, not of the sealed copy.
    struct Sealed {
        std::string key, sha;
        std::int64_t size;
    };
    // Encrypts the text into the path that the store itself works out for the room and reference.
    // The folder has to exist before the file can be created in it. No database row is written
    // here, so the copy is unknown to the store until a message names it.
    Sealed keep_copy(const std::string &room, const std::string &ref, const std::string &text) {
        auto path = keep::kept_path(*st, room, ref);
        EXPECT_TRUE(path);
        std::filesystem::create_directories(path->parent_path());
        auto f = files::File::create(*path);
        EXPECT_TRUE(f);
        auto sealed = files::encrypt(crypto::view(text), *f);
        EXPECT_TRUE(sealed);
        return {encoding::hex(sealed->key), encoding::hex(sealed->sha256),
                static_cast<std::int64_t>(text.size())};
    }
    // The message body is just "a file", so a word from the text can be found through the indexed
    // file and not through the message. The key and hash come from the sealing, which therefore
    // has to happen before the file row is added.
    void file_message(const std::string &id, const std::string &name, const std::string &mime,
                      const std::string &ref, const std::string &text, std::int64_t at = 10) {
        auto s = keep_copy("r1", ref, text);
        add_message(c(), id, "r1", "ann/d1", at, "a file");
        add_file(c(), id, name, mime, s.size, ref, s.key, s.sha);
    }
    // Empty means that the lookup worked and no failure is recorded; a failed lookup is reported
    // as a test failure.
    std::optional<std::string> reason(const std::string &ref) {
        auto f = st->file_keep_failure("r1", ref);
        EXPECT_TRUE(f);
        return f && *f ? std::optional<std::string>((*f)->reason) : std::nullopt;
    }
};

TEST_F(KeptText, SearchableOnceKeptAndNotAfterClearing) {
    file_message("m1", "minutes.md", "text/markdown", "ref-1", "The quarterly minutes of Zoë");
    // The sealed copy is already on disk and its message is stored, but the text enters the index
    // when the file is marked as kept.
    EXPECT_TRUE(ids("quarterly").empty());
    ASSERT_TRUE(st->mark_file_kept("r1", "ref-1", 500));
    auto hits = find("quarterly zoe");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].message_id, "m1");
    EXPECT_EQ(hits[0].file, "minutes.md");
    EXPECT_FALSE(hits[0].body);
    EXPECT_NE(hits[0].snippet.find("\x01quarterly\x02"), std::string::npos);
    EXPECT_FALSE(reason("ref-1"));

    // Marking again adds nothing.
    ASSERT_TRUE(st->mark_file_kept("r1", "ref-1", 600));
    EXPECT_EQ(find("quarterly").size(), 1u);

    // Clearing removes the indexed text and its row in search_files. The sealed copy can still be
    // read afterwards, so marking the file once more brings the hit back.
    ASSERT_TRUE(st->clear_file_kept("r1", "ref-1"));
    EXPECT_TRUE(find("quarterly").empty());
    EXPECT_EQ(*c().query_int("SELECT count(*) FROM search_files"), 0);
    ASSERT_TRUE(st->mark_file_kept("r1", "ref-1", 700));
    EXPECT_EQ(find("quarterly").size(), 1u);
}

TEST_F(KeptText, WhichFilesAreIndexed) {
    // The file name's ending is compared without regard to case, as "Notes.TXT" shows, but the
    // media type is not, as "upper.bin" shows. The size limit is 1048576 bytes: the leading word
    // and space take 12, so the padding makes one text exactly that long and the other one byte
    // longer. The last text is not valid UTF-8 and is left out.
    struct Case {
        std::string name, mime, text;
        bool indexed;
    } cases[] = {
        {"Notes.TXT", "application/octet-stream", "indexedword", true},
        {"table.csv", "text/csv", "indexedword", true},
        {"readme.markdown", "", "indexedword", true},
        {"photo.png", "image/png", "indexedword", false},
        {"upper.txt", "TEXT/plain", "indexedword", true}, // by its name
        {"upper.bin", "TEXT/plain", "indexedword", false},
        {"big.txt", "text/plain", "indexedword " + std::string(1048577 - 12, 'x'), false},
        {"max.txt", "text/plain", "indexedword " + std::string(1048576 - 12, 'x'), true},
        {"latin1.txt", "text/plain", "indexedword caf\xe9", false},
    };
    int n = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        std::string id = "m" + std::to_string(n), ref = "ref-" + std::to_string(n++);
        file_message(id, k.name, k.mime, ref, k.text);
        ASSERT_TRUE(st->mark_file_kept("r1", ref, 1));
        // A file that is not suitable for the index is skipped quietly; leaving it out is not
        // recorded as a failure.
        EXPECT_FALSE(reason(ref));
        // All cases share one word and earlier files stay in the index, so the check looks for
        // this case's own message id among the hits.
        auto hits = find("indexedword", with([](Filter &f) { f.files_only = true; }));
        bool found =
            std::any_of(hits.begin(), hits.end(), [&](auto &h) { return h.message_id == id; });
        EXPECT_EQ(found, k.indexed);
    }
}

TEST_F(KeptText, FailuresBecomeTheKeepReason) {
    // A missing copy is skipped without a reason.
    add_message(c(), "m1", "r1", "ann/d1", 1, "x");
    // No copy was sealed for this reference, so the key and hash are mere fillers of the usual
    // length.
    add_file(c(), "m1", "gone.txt", "text/plain", 5, "ref-missing", std::string(64, 'a'),
             std::string(64, 'b'));
    ASSERT_TRUE(st->mark_file_kept("r1", "ref-missing", 1));
    EXPECT_FALSE(reason("ref-missing"));

    // A damaged key.
    auto s = keep_copy("r1", "ref-key", "hello there");
    add_message(c(), "m2", "r1", "ann/d1", 2, "x");
    // The copy itself is good, but the message names a key too short to be one, so the text cannot
    // be decrypted.
    add_file(c(), "m2", "k.txt", "text/plain", s.size, "ref-key", "abc", s.sha);
    ASSERT_TRUE(st->mark_file_kept("r1", "ref-key", 1));
    EXPECT_EQ(reason("ref-key"), "kept, but its text could not be read for search: store: the key "
                                 "or hash of k.txt is damaged");
    // The reason does not undo the keeping: the file still counts as kept at time 1, and just its
    // text is missing from the search.
    auto state = st->file_kept("r1", "ref-key");
    ASSERT_TRUE(state && *state);
    EXPECT_EQ(**state, store::KeepState::kept(1));

    // A copy that does not check out, and a copy under another size: nothing is indexed.
    s = keep_copy("r1", "ref-bad", "hello changed world");
    add_message(c(), "m3", "r1", "ann/d1", 3, "x");
    // Has the length of a hash, so it gets past the check for damaged values, and the mismatch
    // shows when the copy is read.
    std::string bad_sha = std::string(64, '0');
    add_file(c(), "m3", "c.txt", "text/plain", s.size, "ref-bad", s.key, bad_sha);
    ASSERT_TRUE(st->mark_file_kept("r1", "ref-bad", 1));
    EXPECT_EQ(reason("ref-bad"), "kept, but its text could not be read for search: store: the "
                                 "kept copy of c.txt could not be read to search it: the file "
                                 "does not match its hash");
    s = keep_copy("r1", "ref-size", "hello sized world");
    add_message(c(), "m4", "r1", "ann/d1", 4, "x");
    // The text has 17 bytes and the message claims 18. The key and hash are right, so the size
    // alone makes the indexing fail.
    add_file(c(), "m4", "s.txt", "text/plain", s.size + 1, "ref-size", s.key, s.sha);
    ASSERT_TRUE(st->mark_file_kept("r1", "ref-size", 1));
    EXPECT_NE(reason("ref-size")->find("the file is 17 bytes, not the 18 the message named"),
              std::string::npos);
    EXPECT_TRUE(find("changed").empty());
    EXPECT_TRUE(find("sized").empty());
    // None of the four failures above may leave a row behind, not even a partly finished one.
    EXPECT_EQ(*c().query_int("SELECT count(*) FROM search_files"), 0);

    // A room id that cannot be a folder.
    add_room(c(), "bad/room");
    add_message(c(), "m5", "bad/room", "ann/d1", 5, "x");
    add_file(c(), "m5", "r.txt", "text/plain", 1, "ref-room", std::string(64, 'a'),
             std::string(64, 'b'));
    // Calls the indexing directly, so the error itself can be seen; through mark_file_kept it
    // would be turned into a stored reason. The slash in the room id would make a path of two
    // folders, so the store refuses before it looks for a copy.
    auto idx = st->index_kept_text("bad/room", "ref-room");
    ASSERT_FALSE(idx);
    EXPECT_EQ(idx.error().text(), "\"bad/room\" is not a room id; refusing to keep files for it");
}

} // namespace
