// Running the content checks' fixed patterns: compiled once per process, matched over a UTF-16
// copy of a text under a time limit, and the scanners that stand in for patterns which would
// backtrack badly. Included by the checks' and the marking's own sources and their tests only.
#pragma once

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace checks::scan {

// A text as UTF-16 with, for each code unit and one past the last, the byte offset in the UTF-8
// text it came from.
struct Text {
    icu::UnicodeString units;
    std::vector<std::size_t> at;
};

// The UTF-16 copy of a UTF-8 text; bytes that are not UTF-8 become one U+FFFD each.
Text utf16(std::string_view text);

// A pattern compiled on first use and shared by all threads; stops the process with "check
// pattern" if it does not compile (the texts are constants).
// Patterns a function keeps in a static are made with new and never destroyed, so a worker still
// searching while the program exits reads a live pattern.
class Pattern {
public:
    explicit Pattern(std::u16string_view source) : source_(source) {}
    const icu::RegexPattern &get() const;

private:
    std::u16string_view source_;
    mutable std::once_flag once_;
    mutable std::unique_ptr<icu::RegexPattern> compiled_;
};

// A match [start, end) in code units, with one of its groups when asked for.
struct Span {
    std::int32_t start = 0;
    std::int32_t end = 0;
    std::int32_t group_start = -1;
    std::int32_t group_end = -1;
};

// The matches of one pattern, and where the search stood when its time limit ran out.
struct Found {
    std::vector<Span> spans;
    std::optional<std::int32_t> stopped;
};

// The time limit (ICU's steps, in its units) of one search over a text of `units` code units:
// generous for any linear pattern, a bound on any that is not.
std::int32_t time_limit(std::int32_t units);

// All non-overlapping matches of the pattern in the text, left to right, with group `group`
// (none for 0).
Found all(const icu::RegexPattern &pattern, const icu::UnicodeString &text, std::int32_t group = 1);

// The first match of the pattern anywhere in the text; stopped set when time ran out.
Found first(const icu::RegexPattern &pattern, const icu::UnicodeString &text);

// The patterns below as written; the scanners give their matches in linear time.
inline constexpr std::u16string_view html_comment_source = u"(?s)<!--.*?-->";
inline constexpr std::u16string_view web_picture_source =
    u"!\\[[^\\]]*\\]\\(\\s*(https?://[^)\\s]+)";
inline constexpr std::u16string_view encoded_block_source =
    u"[A-Za-z0-9+/]{200,}={0,2}|\\b[0-9a-fA-F]{200,}\\b";

// The matches of "(?s)<!--.*?-->".
Found html_comments(const icu::UnicodeString &text);
// The matches of the Markdown picture pattern, group 1 the address.
Found web_pictures(const icu::UnicodeString &text);
// The matches of the encoded-block pattern.
Found encoded_blocks(const icu::UnicodeString &text);

} // namespace checks::scan
