/*
 * Decodes, measures and trims UTF-8 text one character at a time. at() does the decoding through
 * ICU, and the walking functions advance by the size it returns, which is at least one byte, so
 * their loops end on malformed input too. The views returned point into the caller's text and live
 * only as long as it does.
 */
#include "core/records/utf8.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace utf8 {

Char at(std::string_view text, std::size_t at) {
    const auto *s = reinterpret_cast<const std::uint8_t *>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    auto i = static_cast<std::int32_t>(at);
    UChar32 c;
    // U8_NEXT reads the byte at i before it compares i with n, hence the need for a start inside
    // the text. It moves i past the character and sets c negative for malformed input.
    U8_NEXT(s, i, n, c);
    return {at, static_cast<std::size_t>(i) - at, c < 0 ? U'\uFFFD' : static_cast<char32_t>(c)};
}

std::size_t count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); i += at(text, i).size)
        ++n;
    return n;
}

std::string_view first(std::string_view text, std::size_t n) {
    std::size_t end = 0;
    // Whole characters are added, so the cut does not split one: the first 2 of "aéb" end at byte
    // 3.
    for (std::size_t i = 0; end < text.size() && i < n; ++i)
        end += at(text, end).size;
    return text.substr(0, end);
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        // Testing decoded characters matters: U+2026 is E2 80 A6, and its byte 80 alone would look
        // like a control.
        auto ch = at(text, i);
        if (is_control(ch.code))
            return true;
        i += ch.size;
    }
    return false;
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto ch = at(text, begin);
        if (!is_white_space(ch.code))
            break;
        begin += ch.size;
    }
    // Walk forward, remembering where the last non-white character ended.
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        auto ch = at(text, i);
        i += ch.size;
        if (!is_white_space(ch.code))
            end = i;
    }
    return text.substr(begin, end - begin);
}

void append(std::string &out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // Lead byte first, then six bits per following byte: U+00E9 becomes C3 A9, and U+20AC in
        // the next branch becomes E2 82 AC.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace utf8
