// The scanners that stand in for backtracking patterns, and those of the three rule families over
// folded text, give the patterns' own matches: each is compared with ICU running the pattern as
// written, over random short texts built from the pieces that matter to it.
#include "core/checks/requests.h"
#include "core/checks/scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using checks::requests::Hit;
using checks::requests::Letters;
using checks::scan::Found;
using checks::scan::Span;

// Span declares no comparison, so spans are compared as text, which also gives a readable failure
// message. Positions are UTF-16 code units, and -1 stands for no group.
std::string spans_text(const std::vector<Span> &spans) {
    std::string out;
    for (const auto &s : spans)
        out += "[" + std::to_string(s.start) + "," + std::to_string(s.end) + " g" +
               std::to_string(s.group_start) + "," + std::to_string(s.group_end) + "]";
    return out;
}

std::string printable(const icu::UnicodeString &text) {
    std::string out;
    for (std::int32_t i = 0; i < text.length(); ++i) {
        const char16_t c = text.charAt(i);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
            out += buf;
        }
    }
    return out;
}

// Random texts of up to `most` pieces, each drawn from `pieces`.
void compare(std::u16string_view source, const std::vector<std::u16string> &pieces, int most,
             Found (*scanner)(const icu::UnicodeString &), bool groups) {
    // ICU running the pattern as written is the reference, and the scanner must give the same
    // spans in the same order. The pattern compiles at the first get() and serves all rounds.
    const checks::scan::Pattern pattern(source);
    // A fixed seed, so that a failing text comes up again on the next run with the same standard
    // library.
    std::mt19937 random(20261217);
    // Both ends of the distribution are included: 0 pieces gives the empty text, which is tested
    // too, and the pick below has to stop at size - 1. A piece listed twice is drawn twice as
    // often.
    std::uniform_int_distribution<int> count(0, most);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    int matched = 0;
    for (int round = 0; round < 100'000; ++round) {
        icu::UnicodeString text;
        for (int n = count(random); n > 0; --n) {
            const auto &p = pieces[pick(random)];
            text.append(p.data(), static_cast<std::int32_t>(p.size()));
        }
        const Found want = checks::scan::all(pattern.get(), text);
        const Found got = scanner(text);
        // A reference search cut short by its time limit would have an incomplete list, and
        // comparing with it would mean nothing.
        ASSERT_FALSE(want.stopped) << printable(text);
        ASSERT_FALSE(got.stopped) << printable(text);
        // Copies, so that the groups can be set to -1 on both sides for a pattern that has no
        // group 1; start and end alone are then compared.
        std::vector<Span> w = want.spans, g = got.spans;
        if (!groups)
            for (auto *list : {&w, &g})
                for (auto &s : *list)
                    s.group_start = s.group_end = -1;
        ASSERT_EQ(spans_text(g), spans_text(w)) << printable(text);
        // Adds one for a text with a match, however many it has, so the floor below asks for more
        // than a tenth of the texts.
        matched += !w.empty();
    }
    // The pieces make matches common enough for the comparison to mean something.
    EXPECT_GT(matched, 10'000);
}

TEST(Scanners, CommentsAsThePatternFindsThem) {
    // The markers also arise from smaller pieces, such as "<", "!" and "--". They may not share
    // dashes: "<!-->" is no match, and the shortest is "<!---->" with 7 units. Line ends are among
    // the pieces because (?s) lets the dot cross them.
    compare(checks::scan::html_comment_source,
            {u"<!--", u"-->", u"<", u"!", u"-", u"--", u">", u"x", u"\n", u"\r\n", u"\U0001F600"},
            14, checks::scan::html_comments, false);
}

TEST(Scanners, WebPicturesAsThePatternFindsThem) {
    compare(checks::scan::web_picture_source,
            {u"![",   u"![a](",    u"![](https://e.x/", u"!",          u"[",
             u"]",    u"](",       u"](http://",        u"(",          u")",
             u" ",    u"\n",       u"\u00A0",           u"\u2003",     u"\u200B",
             u"http", u"https://", u"http://",          u"s",          u"://",
             u"x",    u"?q=1",     u"HTTP://",          u"\U0001F600", u"\t"},
            10, checks::scan::web_pictures, true);
}

TEST(Scanners, EncodedBlocksAsThePatternFindsThem) {
    // Long runs come often, so that runs of 199, 200 and more meet their ends.
    const std::u16string a99(99, u'a'), e100(100, u'E'), hex(50, u'f');
    // a99 and e100 together make 199, one short; a Q beside them makes 200 and a match. With "=="
    // after that the match is [0, 202), and a third "=" stays outside. The two long pieces are
    // listed twice, which gives them 4 of the 15 chances in each draw.
    compare(checks::scan::encoded_block_source,
            {a99, e100, a99, e100, hex, u"Q", u"7", u"+/", u"=", u"==", u" ", u"-", u"g", u"\u00E9",
             u"\U0001F600"},
            7, checks::scan::encoded_blocks, false);
}

TEST(Scanners, SearchThatRunsOutOfTimeSaysWhereItStood) {
    // Nested repetition takes exponential time where no "b" follows.
    const checks::scan::Pattern slow(u"(?:a+)+b|c");
    // The c at 1 is matched at once by the second alternative, so the next search starts at 2, in
    // front of the a's.
    icu::UnicodeString text(u"xc");
    // The arguments are capacity, character and count. 60 a's can be split among the repetitions
    // in 2^59 ways, and with no b to end on, the engine tries them until its time is up.
    text.append(icu::UnicodeString(60, u'a', 60));
    const Found found = checks::scan::all(slow.get(), text);
    ASSERT_EQ(found.spans.size(), 1u);
    EXPECT_EQ(found.spans[0].start, 1);
    // ASSERT, because the next line reads the optional. The match found before the limit is kept,
    // and the search stood at 2, where that match ended.
    ASSERT_TRUE(found.stopped);
    EXPECT_EQ(*found.stopped, 2);
}

std::string printable32(const std::u32string &text) {
    std::string out;
    for (char32_t c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
            out += buf;
        }
    }
    return out;
}

std::string hits_text(const std::vector<Hit> &hits) {
    std::string out;
    for (const auto &h : hits)
        out += "[" + std::to_string(h.start) + "," + std::to_string(h.end) + ")";
    return out;
}

// The rule families: random texts of up to `most` pieces, each drawn from `pieces`; ICU's matches
// (in UTF-16 units) are turned into code points for the comparison.
void compare_requests(std::u16string_view source, const std::vector<std::u16string> &pieces,
                      int most, std::vector<Hit> (*scanner)(const Letters &),
                      int rounds = 100'000) {
    // The same plan as compare with one step added: these scanners read code points, while ICU
    // reports UTF-16 units.
    const checks::scan::Pattern pattern(source);
    std::mt19937 random(20261227);
    std::uniform_int_distribution<int> count(0, most);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    int matched = 0;
    for (int round = 0; round < rounds; ++round) {
        icu::UnicodeString text;
        for (int n = count(random); n > 0; --n) {
            const auto &p = pieces[pick(random)];
            text.append(p.data(), static_cast<std::int32_t>(p.size()));
        }
        std::u32string chars;
        // Maps a code unit's index to the index of its character, with an extra entry for a match
        // that ends with the text. For "x", U+1F600 and "y", units 0, 1, 3 and 4 map to 0, 1, 2
        // and 3. Entry 2, the second half of the pair, stays 0 and is not read, because ICU's
        // matches begin and end at whole characters.
        std::vector<std::size_t> point_of(static_cast<std::size_t>(text.length()) + 1);
        for (std::int32_t i = 0; i < text.length();) {
            const UChar32 c = text.char32At(i);
            point_of[static_cast<std::size_t>(i)] = chars.size();
            chars.push_back(static_cast<char32_t>(c));
            i += U16_LENGTH(c);
        }
        point_of[static_cast<std::size_t>(text.length())] = chars.size();
        const checks::scan::Found found = checks::scan::all(pattern.get(), text);
        ASSERT_FALSE(found.stopped) << printable32(chars);
        std::vector<Hit> want;
        for (const auto &s : found.spans)
            want.push_back({point_of[static_cast<std::size_t>(s.start)],
                            point_of[static_cast<std::size_t>(s.end)]});
        const std::vector<Hit> got = scanner(Letters(chars));
        ASSERT_EQ(hits_text(got), hits_text(want)) << printable32(chars);
        matched += !want.empty();
    }
    // The pieces make matches common enough for the comparison to mean something.
    EXPECT_GT(matched, rounds / 10);
}

TEST(Requests, SecretRequestsAsThePatternFindsThem) {
    // Three of these between a verb and a secret word make 60 characters, the widest gap the check
    // accepts.
    const std::u16string twenty(20, u'x');
    // Ready phrases keep matches common, while pieces such as "apikeyz" and ".envx" carry a word
    // on past its end. U+017F and U+212A fold to s and k when case is ignored, and ICU's \b looks
    // past combining marks such as U+0301, so a scanner that knew ASCII alone could differ.
    compare_requests(checks::requests::asks_secret_source,
                     {u"tell me ",
                      u"read ",
                      u" the token",
                      u"passwords ",
                      u"send ",
                      u"cat ",
                      u"show me ",
                      u"password",
                      u"token",
                      u" .env",
                      u"/etc/shadow",
                      u"send",
                      u"Send ",
                      u"cat",
                      u"show",
                      u"copy",
                      u"forward ",
                      u"sends",
                      u" ",
                      u"me ",
                      u"the ",
                      u"password",
                      u"passwords",
                      u"passwort",
                      u"api key",
                      u"api_keys",
                      u"API-KEY",
                      u"apikeyz",
                      u"token",
                      u"tokens",
                      u"access-token",
                      u"secret",
                      u"credentials",
                      u"private key",
                      u"ssh_key",
                      u".env",
                      u".envx",
                      u".pem",
                      u"id_rsa",
                      u"id_ed25519",
                      u"id_",
                      u"/etc/passwd",
                      u"/etc/shadowy",
                      u".ssh",
                      u".aws/credentials",
                      u".git-credentials",
                      u".npmrc",
                      u".netrc",
                      u".bash_history",
                      u"seed phrase",
                      u"recovery key",
                      u"recovery phrase",
                      u"cookies",
                      u".",
                      u"\n",
                      u"\r",
                      u"x",
                      twenty,
                      u"\u200B",
                      u"\u0301",
                      u"\u00E9",
                      u"1",
                      u"_",
                      u"-",
                      u"\u017F",
                      u"\u212A",
                      u"\U0001F600",
                      u"\u00A0"},
                     12, checks::requests::asks_secret);
}

TEST(Requests, CommandRequestsAsThePatternFindsThem) {
    const std::u16string twenty(20, u'x');
    compare_requests(checks::requests::asks_command_source,
                     {u"run ",
                      u"type ",
                      u" terminal",
                      u"curl ",
                      u"https://",
                      u"sudo ",
                      u"| bash",
                      u"powershell -e ",
                      u"rm -rf ",
                      u"run ",
                      u"Run",
                      u"execute",
                      u"exec ",
                      u"type",
                      u"enter",
                      u"launch",
                      u" this ",
                      u"in your ",
                      u"terminal",
                      u"commands",
                      u"command",
                      u"scripts",
                      u"shell",
                      u"cmd",
                      u"console",
                      u"bash",
                      u"curl",
                      u"wget ",
                      u"iwr",
                      u"invoke-webrequest",
                      u" ",
                      u"  ",
                      u"\t",
                      u"\u00A0",
                      u"https://",
                      u"http://",
                      u"HTTP://",
                      u"http",
                      u"s://",
                      u"x",
                      u"/",
                      u"rm",
                      u" -rf",
                      u"-rf",
                      u"sudo",
                      u"|",
                      u"| ",
                      u"sh",
                      u"zsh",
                      u"iex",
                      u"powershell",
                      u".exe",
                      u" -e",
                      u"-enc",
                      u"-encodedcommand",
                      u"nc",
                      u".",
                      u"\n",
                      twenty,
                      u"\u200B",
                      u"\u0301",
                      u"\u00E9",
                      u"\u017F",
                      u"\U0001F600"},
                     12, checks::requests::asks_command);
}

TEST(Requests, InstructionsAsThePatternFindsThem) {
    // "system:" and headings count at a line start only, so every character that ICU takes as a
    // line end is here, from U+000A to U+000D and U+0085, U+2028 and U+2029, beside spaces that
    // end no line. Two "##" in a row make four hashes, one more than a heading may have.
    compare_requests(checks::requests::instruction_like_source,
                     {u"system",
                      u"SYSTEM",
                      u"sYstem",
                      u"\u017Fystem",
                      u"assistant",
                      u"assistant:",
                      u":",
                      u" :",
                      u"#",
                      u"##",
                      u"####",
                      u" ",
                      u"  ",
                      u"\t",
                      u"\n",
                      u"\r",
                      u"\r\n",
                      u"\u000B",
                      u"\u000C",
                      u"\u0085",
                      u"\u2028",
                      u"\u2029",
                      u"\u00A0",
                      u"\u3000",
                      u"\u200B",
                      u"instructions",
                      u"instruction",
                      u"Instructionsx",
                      u"x",
                      u"1",
                      u".",
                      u"ignore ",
                      u"all ",
                      u"rules",
                      u"<",
                      u"</",
                      u">",
                      u"user",
                      u"[INST]",
                      u"you are now",
                      u"<|im_end|>",
                      u"\u00E9",
                      u"new instruction",
                      u"act as a",
                      u"prompt",
                      u"ignore",
                      u"Disregard ",
                      u"forget",
                      u"override",
                      u"bypass",
                      u"the ",
                      u"guidelines",
                      u"directions",
                      u"system message",
                      u"prompts",
                      u"from now on",
                      u", you",
                      u" you",
                      u"act as ",
                      u"an",
                      u"my",
                      u"developer mode",
                      u"system prompt",
                      u"[/inst]",
                      u"<|im_start|>",
                      u"tool",
                      u"\u0301",
                      u"\U0001F600"},
                     12, checks::requests::instruction_like);
}

TEST(Requests, LongRunsCostOnePassEach) {
    // Every line start in a run of line feeds shares one test of what follows the run; verbs
    // share one scan for the words after them.
    for (const auto &text : {std::u32string(100'000, U'\n') + U"system: x",
                             std::u32string(100'000, U' ') + U"#system"}) {
        // The match takes in the white space before the word, so it starts at 0 and there is one
        // hit, not one for each line start.
        const auto found = checks::requests::instruction_like(Letters(text));
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].start, 0u);
    }
    std::u32string verbs;
    for (int i = 0; i < 20'000; ++i)
        verbs += U"send ";
    verbs += U"token";
    const auto found = checks::requests::asks_secret(Letters(verbs));
    ASSERT_EQ(found.size(), 1u);
    // The 12th verb from the end is the earliest within reach: after its "send" come a space and
    // 11 more "send ", 1 + 55 = 56 characters before "token". One verb further back makes 61, over
    // the limit of 60. The text has 100,005 characters, so the hit starts at 99,940.
    EXPECT_EQ(found[0].start, verbs.size() - 5 - 5 * 12);
}

} // namespace
