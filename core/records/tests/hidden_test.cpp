/*
 * Checks which characters are reported as hidden in a text and how the text looks once they are
 * spelled out. Each case runs the same input through both functions: one lists byte offsets with
 * code points, the other replaces each reported character by "[U+...]" and keeps the rest
 * unchanged. Joiners and emoji selectors depend on their neighbours, so they appear in both
 * visible and hidden positions.
 */
#include "core/records/hidden.h"

#include <gtest/gtest.h>

namespace {

using Found = std::vector<std::pair<std::size_t, char32_t>>;

TEST(HiddenChars, Cases) {
    // The offsets in the table follow from the UTF-8 lengths: each person emoji takes 4 bytes,
    // while the joiner, the heart and the selector take 3 each.
    const std::string zwj = "\u200D", heart = "\u2764", vs16 = "\uFE0F", man = "\U0001F468",
                      woman = "\U0001F469";
    struct Case {
        const char *what;
        std::string text;
        Found hidden;
        std::string shown;
    };
    // Offsets count bytes, not characters: in man + joiner + joiner + woman the joiners sit at 4
    // and 4 + 3 = 7. A selector is judged by the character before it, so it stays visible after a
    // joiner that is itself hidden, but not after U+200B or another selector. Code points are
    // padded to four hex digits, as in U+00AD, and longer ones keep their five.
    const Case cases[] = {
        {"empty", "", {}, ""},
        {"plain ASCII with space, tab and line feed", "a b\tc\n", {}, "a b\tc\n"},
        {"joiner alone", zwj, {{0, 0x200D}}, "[U+200D]"},
        {"joiner between two emoji", man + zwj + woman, {}, man + zwj + woman},
        {"joiner between ASCII letters", "a" + zwj + "b", {{1, 0x200D}}, "a[U+200D]b"},
        {"joiner between emoji and space", man + zwj + " ", {{4, 0x200D}}, man + "[U+200D] "},
        {"non-joiner at the end", man + "\u200C", {{4, 0x200C}}, man + "[U+200C]"},
        {"joiner next to another joiner",
         man + zwj + zwj + woman,
         {{4, 0x200D}, {7, 0x200D}},
         man + "[U+200D][U+200D]" + woman},
        {"emoji selector after a heart", heart + vs16, {}, heart + vs16},
        {"emoji selector at the start", vs16 + "a", {{0, 0xFE0F}}, "[U+FE0F]a"},
        {"emoji selector after a space", " " + vs16, {{1, 0xFE0F}}, " [U+FE0F]"},
        {"emoji selector after another",
         heart + vs16 + vs16,
         {{6, 0xFE0F}},
         heart + vs16 + "[U+FE0F]"},
        {"text selector after an always-hidden character",
         "\u200B\uFE0E",
         {{0, 0x200B}, {3, 0xFE0E}},
         "[U+200B][U+FE0E]"},
        {"selector after a hidden joiner is shown",
         "a" + zwj + vs16,
         {{1, 0x200D}},
         "a[U+200D]" + vs16},
        {"variation selector 14 after a visible character", "a\uFE0D", {{1, 0xFE0D}}, "a[U+FE0D]"},
        {"soft hyphen", "x\u00ADy", {{1, 0xAD}}, "x[U+00AD]y"},
        {"tag character", "\U000E0041", {{0, 0xE0041}}, "[U+E0041]"},
        {"byte offset after a three-byte character",
         "\u20AC\u200B",
         {{3, 0x200B}},
         "\u20AC[U+200B]"},
        {"direction override and isolate",
         "\u202Eab\u2066",
         {{0, 0x202E}, {5, 0x2066}},
         "[U+202E]ab[U+2066]"},
        {"Hangul filler, byte order mark, musical control",
         "\u3164\uFEFF\U0001D173",
         {{0, 0x3164}, {3, 0xFEFF}, {6, 0x1D173}},
         "[U+3164][U+FEFF][U+1D173]"},
        {"neighbours of the ranges stay visible",
         "\u200A\u2010\u205F\u2070\uFE10",
         {},
         "\u200A\u2010\u205F\u2070\uFE10"},
        {"no-break space and ideographic space", "\u00A0\u3000", {}, "\u00A0\u3000"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(hidden::hidden_chars(c.text), c.hidden) << c.what;
        EXPECT_EQ(hidden::reveal(c.text), c.shown) << c.what;
    }
}

} // namespace
