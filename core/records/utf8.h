// Unicode scalar values of UTF-8 text: walking, counting, the White_Space property and trimming.
// Bytes that are not UTF-8 count as one U+FFFD each.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

// One character of a text: where it starts, how many bytes it takes and its code point.
struct Char {
    std::size_t offset;
    std::size_t size;
    char32_t code;
};

// The character that starts at byte `at` (at < text.size()).
Char at(std::string_view text, std::size_t at);
// The number of characters.
std::size_t count(std::string_view text);
// The first `n` characters (the whole text when it has fewer).
std::string_view first(std::string_view text, std::size_t n);
// Unicode White_Space: U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);
// U+0000-U+001F and U+007F-U+009F.
bool is_control(char32_t c);
// True when some character is a control character.
bool has_control(std::string_view text);
// The text without White_Space at either end.
std::string_view trim(std::string_view text);
// Appends the code point (at most U+10FFFF) as UTF-8.
void append(std::string &out, char32_t c);

} // namespace utf8
