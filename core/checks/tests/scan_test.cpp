// The scanners that stand in for backtracking patterns give the patterns' own matches: each is
// compared with ICU running the pattern as written, over random short texts built from the
// pieces that matter to it.
#include "core/checks/scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using checks::scan::Found;
using checks::scan::Span;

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
    const checks::scan::Pattern pattern(source);
    std::mt19937 random(20261217);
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
        ASSERT_FALSE(want.stopped) << printable(text);
        ASSERT_FALSE(got.stopped) << printable(text);
        std::vector<Span> w = want.spans, g = got.spans;
        if (!groups)
            for (auto *list : {&w, &g})
                for (auto &s : *list)
                    s.group_start = s.group_end = -1;
        ASSERT_EQ(spans_text(g), spans_text(w)) << printable(text);
        matched += !w.empty();
    }
    // The pieces make matches common enough for the comparison to mean something.
    EXPECT_GT(matched, 10'000);
}

TEST(Scanners, CommentsAsThePatternFindsThem) {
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

TEST(Scanners, InstructionsAsThePatternFindsThem) {
    compare(checks::scan::instruction_like_source,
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
             u"prompt"},
            12, checks::scan::instruction_like, false);
}

TEST(Scanners, EncodedBlocksAsThePatternFindsThem) {
    // Long runs come often, so that runs of 199, 200 and more meet their ends.
    const std::u16string a99(99, u'a'), e100(100, u'E'), hex(50, u'f');
    compare(checks::scan::encoded_block_source,
            {a99, e100, a99, e100, hex, u"Q", u"7", u"+/", u"=", u"==", u" ", u"-", u"g", u"\u00E9",
             u"\U0001F600"},
            7, checks::scan::encoded_blocks, false);
}

TEST(Scanners, SearchThatRunsOutOfTimeSaysWhereItStood) {
    // Nested repetition takes exponential time where no "b" follows.
    const checks::scan::Pattern slow(u"(?:a+)+b|c");
    icu::UnicodeString text(u"xc");
    text.append(icu::UnicodeString(60, u'a', 60));
    const Found found = checks::scan::all(slow.get(), text);
    ASSERT_EQ(found.spans.size(), 1u);
    EXPECT_EQ(found.spans[0].start, 1);
    ASSERT_TRUE(found.stopped);
    EXPECT_EQ(*found.stopped, 2);
}

} // namespace
