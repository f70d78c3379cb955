/*
 * Turns outside text into one quoted, visibly escaped string by decoding it as UTF-8 and choosing
 * for each character between a copy of its bytes, a short escape and a numeric one.
 */
#include "core/records/quoted.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>

namespace quoted {

namespace {

bool printable(UChar32 c) {
    // The plain space is itself a U_SPACE_SEPARATOR, so without this test it would be escaped like
    // the other spaces.
    if (c == ' ') return true;
    switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
        return false;
    default:
        return !u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
    }
}

void append_escape(std::string& out, const char* format, unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, format, value);
    out += buf;
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::int32_t n = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < n) {
        std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        // U8_NEXT has already moved i past the ill-formed bytes, so start up to i is what must be
        // shown: a lone 0xff gives \x{ff}.
        if (c < 0) {
            for (std::int32_t k = start; k < i; ++k) append_escape(out, "\\x{%02x}", s[k]);
            continue;
        }
        switch (c) {
        case '\\': out += "\\\\"; continue;
        case '"': out += "\\\""; continue;
        case '\t': out += "\\t"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case 0: out += "\\0"; continue;
        default: break;
        }
        if (printable(c))
            out.append(text.substr(start, i - start));
        else
            append_escape(out, "\\u{%x}", static_cast<unsigned>(c));
    }
    out.push_back('"');
    return out;
}

}  // namespace quoted
