/*
 * Searches UTF-16 text and reports what it finds as spans of UTF-16 units. `utf16` converts the
 * input and keeps a table that leads from units back to byte offsets. `all` and `first` run a
 * compiled ICU pattern under a time limit that grows with the text, and set `stopped` when the
 * search breaks off. The three searches at the end do without the engine: they only move forward
 * and have no limit to hit.
 */
#include "core/checks/scan.h"

#include "core/records/utf8.h"

#include <unicode/uchar.h>

#include <cstdio>
#include <cstdlib>

namespace checks::scan {

namespace {

// ICU's \s is the White_Space property.
bool is_space(UChar32 c) {
    return u_isUWhiteSpace(c) != 0;
}

std::unique_ptr<icu::RegexMatcher> matcher_for(const icu::RegexPattern &pattern,
                                               const icu::UnicodeString &text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(text, status));
    // A matcher that cannot be made ends the process, so callers need no null test. The matcher
    // refers to the text without copying it, so the text must outlive it.
    if (U_FAILURE(status) || !m) {
        std::fputs("check pattern\n", stderr);
        std::abort();
    }
    m->setTimeLimit(time_limit(text.length()), status);
    return m;
}

Span span_of(icu::RegexMatcher &m, UErrorCode &status, std::int32_t group = 1) {
    Span s;
    s.start = m.start(status);
    s.end = m.end(status);
    // Group 0 or a group the pattern lacks leaves the group fields at their defaults. Errors
    // gather in status, which the caller must test before it uses the span.
    if (group > 0 && m.groupCount() >= group) {
        s.group_start = m.start(group, status);
        s.group_end = m.end(group, status);
    }
    return s;
}

// The code point at i and the index after it.
std::pair<UChar32, std::int32_t> char_at(const icu::UnicodeString &text, std::int32_t i) {
    UChar32 c = text.char32At(i);
    // A character outside the basic plane takes two units, so i must be at the start of a
    // character for `next` to be right.
    return {c, i + U16_LENGTH(c)};
}

std::int32_t skip_spaces(const icu::UnicodeString &text, std::int32_t i) {
    const std::int32_t n = text.length();
    while (i < n) {
        auto [c, next] = char_at(text, i);
        if (!is_space(c))
            break;
        i = next;
    }
    return i;
}

} // namespace

Text utf16(std::string_view text) {
    Text out;
    out.at.reserve(text.size() + 1);
    for (std::size_t i = 0; i < text.size();) {
        auto ch = utf8::at(text, i);
        const auto before = out.units.length();
        out.units.append(static_cast<UChar32>(ch.code));
        // Each unit gets the byte offset of its character, so both halves of a surrogate pair
        // share one. A one-byte letter followed by a four-byte character gives 0, 1, 1 and, from
        // the last push, 5. That final entry lets the end of a span be looked up too.
        for (auto k = before; k < out.units.length(); ++k)
            out.at.push_back(i);
        i += ch.size;
    }
    out.at.push_back(text.size());
    return out;
}

const icu::RegexPattern &Pattern::get() const {
    // Compiles on first use, and once only even when several threads ask together. The reference
    // returned is valid as long as this Pattern lives.
    std::call_once(once_, [this] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parse{};
        compiled_.reset(icu::RegexPattern::compile(
            icu::UnicodeString(source_.data(), static_cast<std::int32_t>(source_.size())), 0, parse,
            status));
        if (U_FAILURE(status) || !compiled_) {
            std::fputs("check pattern\n", stderr);
            std::abort();
        }
    });
    return *compiled_;
}

std::int32_t time_limit(std::int32_t units) {
    // A fixed base plus a share for length: 16000 units give 200 + 1000 = 1200, and a text under
    // 16 units gets the 200 alone.
    return 200 + units / 16;
}

Found all(const icu::RegexPattern &pattern, const icu::UnicodeString &text, std::int32_t group) {
    Found out;
    auto m = matcher_for(pattern, text);
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t stood = 0;
    while (m->find(status) && U_SUCCESS(status)) {
        Span s = span_of(*m, status, group);
        if (U_FAILURE(status))
            break;
        out.spans.push_back(s);
        stood = s.end;
    }
    // `stopped` is the end of the last complete match, or 0 without one; from there on the text is
    // not fully searched. The spans found before stay in the result.
    if (U_FAILURE(status))
        out.stopped = stood;
    return out;
}

Found first(const icu::RegexPattern &pattern, const icu::UnicodeString &text) {
    Found out;
    auto m = matcher_for(pattern, text);
    UErrorCode status = U_ZERO_ERROR;
    if (m->find(status) && U_SUCCESS(status)) {
        Span s = span_of(*m, status);
        if (U_SUCCESS(status))
            out.spans.push_back(s);
    }
    // With no match to build on, the whole text counts as unsearched. A search that ends normally
    // without a match leaves `stopped` unset and no span.
    if (U_FAILURE(status))
        out.stopped = 0;
    return out;
}

// "<!--", then the first "-->" after it; with no "-->" after an opening no later opening can
// close either.
Found html_comments(const icu::UnicodeString &text) {
    Found out;
    std::int32_t from = 0;
    for (;;) {
        const std::int32_t open = text.indexOf(u"<!--", 4, from);
        if (open < 0)
            break;
        // Starts behind the opening, so the dashes of "<!-->" cannot serve as its own end.
        const std::int32_t close = text.indexOf(u"-->", 3, open + 4);
        if (close < 0)
            break;
        out.spans.push_back({open, close + 3});
        from = close + 3;
    }
    return out;
}

// "![" then everything up to the first "]", which must be followed by "(", white space, an
// http(s) address and its characters up to ")" or white space. Every "![" before one "]" meets
// the same "]", so its outcome is worked out once.
Found web_pictures(const icu::UnicodeString &text) {
    Found out;
    const std::int32_t n = text.length();
    std::int32_t from = 0;
    std::int32_t close = -1;      // the first "]" at or after the search point
    std::int32_t tail_for = -1;   // the "]" whose tail was worked out
    std::int32_t addr_start = -1; // that tail's address, or -1 when it has none
    std::int32_t addr_end = -1;
    for (;;) {
        const std::int32_t bang = text.indexOf(u"![", 2, from);
        if (bang < 0)
            break;
        // Searched again only once the search point has passed the old "]". The bound is bang + 2,
        // so the "]" of an empty "![]" counts.
        if (close < bang + 2)
            close = text.indexOf(u']', bang + 2);
        if (close < 0)
            break;
        if (tail_for != close) {
            tail_for = close;
            addr_start = -1;
            if (close + 1 < n && text.charAt(close + 1) == u'(') {
                std::int32_t i = skip_spaces(text, close + 2);
                const std::int32_t start = i;
                // Near the end fewer than four units are left and the comparison simply fails. It
                // is case-sensitive, so "HTTP" is no match.
                if (text.compare(i, 4, u"http", 0, 4) == 0) {
                    i += 4;
                    if (i < n && text.charAt(i) == u's')
                        ++i;
                    if (text.compare(i, 3, u"://", 0, 3) == 0) {
                        i += 3;
                        std::int32_t j = i;
                        while (j < n) {
                            auto [c, next] = char_at(text, j);
                            if (c == u')' || is_space(c))
                                break;
                            j = next;
                        }
                        // At least one character must follow "://".
                        if (j > i) {
                            addr_start = start;
                            addr_end = j;
                        }
                    }
                }
            }
        }
        // The next "![" may still have a different "]", so the search moves on by one unit only.
        if (addr_start < 0) {
            from = bang + 1;
            continue;
        }
        out.spans.push_back({bang, addr_end, addr_start, addr_end});
        from = addr_end;
    }
    return out;
}

// Runs of 200 or more base64 characters with up to two "=" after them. The hexadecimal
// alternative never matches where the first one does not: its digits are base64 characters.
Found encoded_blocks(const icu::UnicodeString &text) {
    auto base64 = [](char16_t c) {
        return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
               c == u'+' || c == u'/';
    };
    Found out;
    const std::int32_t n = text.length();
    std::int32_t i = 0;
    while (i < n) {
        if (!base64(text.charAt(i))) {
            ++i;
            continue;
        }
        std::int32_t end = i;
        while (end < n && base64(text.charAt(end)))
            ++end;
        // A shorter run is skipped whole, as a later start inside it would be shorter still.
        if (end - i >= 200) {
            std::int32_t with = end;
            // Takes two signs at most: 200 characters and "===" give a span of 202 units.
            while (with < n && with - end < 2 && text.charAt(with) == u'=')
                ++with;
            out.spans.push_back({i, with});
            end = with;
        }
        i = end;
    }
    return out;
}

} // namespace checks::scan
