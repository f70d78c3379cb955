// What one character reads as in the checks' folded copies of a text: its compatibility
// decomposition without marks, each piece replaced by the ASCII letter or digit it imitates, so
// that precomposed, decomposed, fullwidth and look-alike spellings of a word fold alike.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace checks {

// The characters a folded copy puts for one character, at most 32 (no decomposition is longer).
struct Folded {
    std::array<char32_t, 32> chars;
    std::size_t size = 0;
};

// `c` folded: ASCII stands for itself; a mark (general category M) gives nothing; otherwise the
// characters of its NFKD decomposition (c itself when it has none) that are not marks, each
// replaced by what look_alike gives for it, and "ß" (either case) as "ss", the letters a
// case-insensitive match reads it as.
Folded fold_char(char32_t c);

// Code points first to last, both included; `in` tells whether c lies in one of a table's.
struct Range {
    char32_t first, last;
};
template <std::size_t N> bool in(const Range (&ranges)[N], char32_t c) {
    for (const auto &r : ranges)
        if (c >= r.first && c <= r.last)
            return true;
    return false;
}

// True for a character of general category M (Mn, Mc, Me).
bool is_mark(char32_t c);

// Characters a folded copy leaves out: the soft hyphen, the combining diacritical marks
// U+0300-U+036F, the zero-width non-joiner and joiner and the text and emoji presentation
// selectors.
bool dropped_char(char32_t c);
// Invisible characters (Default_Ignorable_Code_Point with U+FFF9-U+FFFB added and the dropped
// ones taken out): a folded copy leaves them out or puts a space for each.
bool invisible_char(char32_t c);

// A folded copy in UTF-8 without gaps: dropped and invisible characters left out, every other
// character folded. `at` holds, for each byte of `text`, the offset in the original of the
// character it came from, and the original's length after the last.
struct FoldedText {
    std::string text;
    std::vector<std::size_t> at;
};

// The folded copy of `text`; none when it would equal the text.
std::optional<FoldedText> fold_text(std::string_view text);

} // namespace checks
