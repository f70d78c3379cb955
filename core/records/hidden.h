// Characters that take no visible space or change how the text around them is shown (zero-width
// characters, direction marks, fillers, tags, variation selectors), and a shown form that
// replaces each of them with a visible code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hidden {

// The hidden characters of the text as (byte offset, code point), in text order. Joiners
// (U+200C, U+200D) count as visible between two visible non-ASCII characters; presentation
// selectors (U+FE0E, U+FE0F) count as visible right after a visible character.
std::vector<std::pair<std::size_t, char32_t>> hidden_chars(std::string_view text);

// The text with every hidden character replaced by "[U+XXXX]" (upper-case hex, at least four
// digits); everything else copied unchanged.
std::string reveal(std::string_view text);

} // namespace hidden
