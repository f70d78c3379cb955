// The quoted form in which error texts show outside input.
#pragma once

#include <string>
#include <string_view>

namespace quoted {

// The text in double quotes with backslash, double quote, tab, line feed, carriage return and
// NUL written as \\, \", \t, \n, \r and \0; other characters that are not printable, and
// combining marks, as \u{...} (hexadecimal code point). Bytes that are not UTF-8 show as \x{..}.
std::string quote(std::string_view text);

}  // namespace quoted
