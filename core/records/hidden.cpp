/*
 * Finds characters that a reader would not see and can rewrite them as visible marks. hidden_chars
 * walks the text once and hands is_hidden the neighbours too, because joiners and presentation
 * selectors are judged by context. reveal turns the resulting offsets into marks and copies the
 * rest unchanged.
 */
#include "core/records/hidden.h"

#include "core/records/utf8.h"

#include <cstdio>
#include <optional>

namespace hidden {

namespace {

bool always_hidden(char32_t c) {
    struct Range {
        char32_t first, last;
    };
    // Bounds are inclusive. The gaps at 200C-200D and FE0E-FE0F are deliberate exclusions:
    // is_hidden decides those by their neighbours.
    static constexpr Range ranges[] = {
        {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C}, {0x115F, 0x1160},
        {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200B}, {0x200E, 0x200F},
        {0x202A, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164}, {0xFE00, 0xFE0D},
        {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB}, {0x1BCA0, 0x1BCA3},
        {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    };
    for (const auto &r : ranges)
        if (c >= r.first && c <= r.last)
            return true;
    return false;
}

bool is_joiner(char32_t c) {
    return c == 0x200C || c == 0x200D;
}
bool is_presentation_selector(char32_t c) {
    return c == 0xFE0E || c == 0xFE0F;
}

bool visible_non_ascii(std::optional<char32_t> c) {
    // A presentation selector passes this test, so in 2764 FE0F 200D 1F525 the joiner still counts
    // as having a visible neighbour on both sides.
    return c && *c > 0x7F && !utf8::is_white_space(*c) && !always_hidden(*c) && !is_joiner(*c);
}

bool is_hidden(std::optional<char32_t> before, char32_t c, std::optional<char32_t> after) {
    if (is_joiner(c))
        return !(visible_non_ascii(before) && visible_non_ascii(after));
    // A selector needs a visible character to act on, so one at the start of the text, after white
    // space or after another selector is hidden.
    if (is_presentation_selector(c))
        return !before || utf8::is_white_space(*before) || is_presentation_selector(*before) ||
               always_hidden(*before);
    return always_hidden(c);
}

} // namespace

std::vector<std::pair<std::size_t, char32_t>> hidden_chars(std::string_view text) {
    std::vector<std::pair<std::size_t, char32_t>> found;
    std::optional<char32_t> before;
    std::size_t i = 0;
    while (i < text.size()) {
        auto ch = utf8::at(text, i);
        std::size_t next = i + ch.size;
        std::optional<char32_t> after;
        if (next < text.size())
            after = utf8::at(text, next).code;
        if (is_hidden(before, ch.code, after))
            found.emplace_back(ch.offset, ch.code);
        // Updated even when the character was itself hidden, so the next one is judged by its true
        // predecessor.
        before = ch.code;
        i = next;
    }
    return found;
}

std::string reveal(std::string_view text) {
    auto found = hidden_chars(text);
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (const auto &[offset, code] : found) {
        out.append(text.substr(copied, offset - copied));
        // Even eight hex digits need only 13 bytes with the terminator.
        char buf[16];
        std::snprintf(buf, sizeof buf, "[U+%04X]", static_cast<unsigned>(code));
        out += buf;
        // Skips the original bytes of the character. For 'a', U+200B, 'b' the offset is 1 and the
        // size 3, so copying resumes at 4 and gives "a[U+200B]b".
        copied = offset + utf8::at(text, offset).size;
    }
    out.append(text.substr(copied));
    return out;
}

} // namespace hidden
