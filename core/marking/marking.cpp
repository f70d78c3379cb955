/*
 * Builds one text block from a lead and a list of messages, keeping the block's own tags apart
 * from whatever the messages contain. for_agent draws one random suffix per call and writes it
 * into each tag name; authors, attachment names and findings pass through attribute, and body
 * texts through defuse. Both make hidden characters visible, but attribute does so before escaping
 * and defuse after its search, and neither order can be swapped. The pattern and the system source
 * are built on first use and then shared.
 */
#include "core/marking/marking.h"

#include "core/checks/incoming.h"
#include "core/checks/scan.h"
#include "core/records/hidden.h"
#include "core/records/utf8.h"
#include "crypto/crypto.h"

#include <unicode/regex.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace marking {

namespace {

// Goes on searching behind the inserted text, so "a&b" becomes "a&amp;b" and the new "&" is not
// found again. `from` must not be empty, as that would match without end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Steps back over UTF-8 continuation bytes (10xxxxxx) to test whole characters: for U+3000, bytes
// E3 80 80, `end` drops by three at once.
std::string trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        if (!utf8::is_white_space(utf8::at(text, start).code))
            break;
        end = start;
    }
    return std::string(text.substr(0, end));
}

// Turns 8 bytes into 16 hex digits, high half first. It aborts rather than go on with a suffix
// that planted text could predict.
std::string suffix(const RandomSource &random) {
    std::uint8_t bytes[8];
    if (!random(bytes)) {
        std::fputs("the system's random source failed; the marking needs it\n", stderr);
        std::abort();
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

// The distinct kinds of the findings in order of first occurrence, as their texts joined by "; ".
std::string findings(const RoomMessage &m) {
    std::vector<std::string> parts{m.author, m.text};
    for (const auto &a : m.attachments) {
        parts.push_back(a.name);
        parts.push_back(a.text);
    }
    std::string out;
    for (auto kind : checks::incoming_kinds(parts).list()) {
        if (!out.empty())
            out += "; ";
        out += checks::explain(kind);
    }
    return out;
}

// Every bracket that opener's first group takes, for a search that ran out of time.
bool is_bracket(UChar32 c) {
    // Must list the same characters as the first group of opener().
    return c == u'<' || c == 0xFF1C || c == 0xFE64 || c == 0x3008 || c == 0x02C2;
}

} // namespace

const RandomSource &system_random() {
    static const RandomSource source =
        [](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
        if (auto filled = crypto::fill_random(out); !filled)
            return std::unexpected(filled.error().message());
        return {};
    };
    return source;
}

const icu::RegexPattern &opener() {
    // White space counts only around a slash: "< /x" matches, while "a < b" does not.
    static const checks::scan::Pattern pattern(
        u"(?i)([<\uFF1C\uFE64\u3008\u02C2])((?:[\\s\\p{M}\\p{Cf}]*(?:[/\uFF0F\u2215\u2044])"
        u"[\\s\\p{M}\\p{Cf}]*|[\\p{M}\\p{Cf}]*)\\p{L})");
    return pattern.get();
}

std::string attribute(std::string_view text) {
    // Revealing comes first so that its output is escaped too.
    std::string out = hidden::reveal(text);
    // "&" goes first, or the "&" of a fresh "&quot;" would be escaped again.
    out = replace_all(std::move(out), "&", "&amp;");
    out = replace_all(std::move(out), "\"", "&quot;");
    out = replace_all(std::move(out), "<", "&lt;");
    out = replace_all(std::move(out), ">", "&gt;");
    for (char &c : out)
        if (c == '\n' || c == '\r')
            c = ' ';
    return out;
}

std::string defuse(std::string_view text) {
    const checks::scan::Text input = checks::scan::utf16(text);
    // Group 2 is all that follows the bracket, put back unchanged behind the "‹".
    const checks::scan::Found found = checks::scan::all(opener(), input.units, 2);
    icu::UnicodeString out;
    std::int32_t last = 0;
    for (const auto &s : found.spans) {
        out.append(input.units, last, s.start - last);
        out.append(static_cast<UChar32>(0x2039));
        out.append(input.units, s.group_start, s.group_end - s.group_start);
        last = s.end;
    }
    if (found.stopped) {
        // Out of time: every bracket left loses its tag-starting form.
        for (std::int32_t i = last; i < input.units.length();) {
            const UChar32 c = input.units.char32At(i);
            out.append(is_bracket(c) ? static_cast<UChar32>(0x2039) : c);
            i += U16_LENGTH(c);
        }
    } else {
        out.append(input.units, last, input.units.length() - last);
    }
    std::string utf8_out;
    out.toUTF8String(utf8_out);
    // Revealed earlier, a zero-width space after "<" would become "[U+200B]", and the pattern
    // would no longer reach the letter behind it.
    return hidden::reveal(utf8_out);
}

std::string for_agent(std::string_view lead, const std::vector<RoomMessage> &messages,
                      const RandomSource &random) {
    const std::string s = suffix(random);
    std::string out = trim_end(lead);
    out += "\n\n<room-messages-" + s + ">\n";
    for (const auto &m : messages) {
        out += "<message-" + s + " from=\"" + attribute(m.author) + "\"";
        out += m.selected ? " selected=\"true\"" : " selected=\"false\"";
        if (const std::string found = findings(m); !found.empty())
            out += " suspicious=\"" + attribute(found) + "\"";
        out += ">\n";
        out += defuse(m.text) + "\n";
        for (const auto &a : m.attachments)
            out += "<attachment-" + s + " name=\"" + attribute(a.name) + "\">\n" + defuse(a.text) +
                   "\n</attachment-" + s + ">\n";
        out += "</message-" + s + ">\n";
    }
    out += "</room-messages-" + s + ">\n";
    return out;
}

} // namespace marking
