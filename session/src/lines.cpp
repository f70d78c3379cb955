/*
 * Splits a byte stream into bounded lines and holds the text checks made on them.
 * read_line_bounded() pulls views from Reader::fill(), gives back what it used through consume(),
 * and passes a complete line to finish() for the carriage return and the UTF-8 check. Bytes after
 * a newline stay in the Reader, so successive lines must be read through the same Reader.
 */
#include "session/src/lines.h"

#include <cerrno>
#include <cstdint>

#include <unistd.h>

namespace lines {

std::expected<std::string_view, std::error_code> Reader::fill() {
    if (start_ == end_) {
        // Both offsets are reset before the read, so a failed read leaves an empty buffer and the
        // next call reads again.
        start_ = end_ = 0;
        ssize_t n;
        do
            n = ::read(fd_, buffer_, sizeof buffer_);
        while (n < 0 && errno == EINTR);
        if (n < 0)
            return std::unexpected(std::error_code(errno, std::generic_category()));
        end_ = static_cast<std::size_t>(n);
    }
    // The view points into the buffer and holds until a later fill() reads over it. consume()
    // moves only an offset and leaves the bytes in place.
    return std::string_view(buffer_ + start_, end_ - start_);
}

void Reader::consume(std::size_t n) {
    // Clamped to what is held, so start_ cannot pass end_.
    start_ += n < end_ - start_ ? n : end_ - start_;
}

namespace {

LineRead finish(std::string bytes) {
    // One carriage return goes, after the limit was tested with it included: "a\r\r" becomes
    // "a\r".
    if (!bytes.empty() && bytes.back() == '\r')
        bytes.pop_back();
    if (!valid_utf8(bytes))
        return {LineRead::Kind::NotUtf8, {}};
    return {LineRead::Kind::Line, std::move(bytes)};
}

} // namespace

std::expected<LineRead, std::error_code> read_line_bounded(Reader &reader, std::size_t limit) {
    std::string collected;
    bool overlong = false;
    for (;;) {
        auto available = reader.fill();
        if (!available)
            return std::unexpected(available.error());
        const std::string_view bytes = *available;
        if (bytes.empty()) {
            // An overlong last line is still reported as TooLong; the next call then finds the
            // end.
            if (overlong)
                return LineRead{LineRead::Kind::TooLong, {}};
            // Only a missing line is End. A blank line that has its newline comes back as a Line
            // with empty text.
            if (collected.empty())
                return LineRead{LineRead::Kind::End, {}};
            return finish(std::move(collected));
        }
        const std::size_t newline = bytes.find('\n');
        if (newline != std::string_view::npos) {
            // Consuming first means the next call starts after this newline even when the line is
            // refused. `bytes` stays readable because no fill() comes between.
            reader.consume(newline + 1);
            // With a limit of 10 and 8 bytes collected, a newline at index 2 passes (10) and one
            // at index 3 does not (11).
            if (overlong || collected.size() + newline > limit)
                return LineRead{LineRead::Kind::TooLong, {}};
            collected.append(bytes.substr(0, newline));
            return finish(std::move(collected));
        }
        reader.consume(bytes.size());
        if (overlong)
            continue;
        if (collected.size() + bytes.size() > limit) {
            // From here the line is only skipped, so memory stays bounded by the limit however
            // long the input line is.
            overlong = true;
            collected.clear();
            collected.shrink_to_fit();
            continue;
        }
        collected.append(bytes);
    }
}

bool valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto b = static_cast<std::uint8_t>(bytes[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        // C0 and C1 are left out because they could only start overlong forms of ASCII.
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            cp = b & 0x07;
        } else {
            return false;
        }
        // Compares the bytes left, so the loop below cannot read past the end.
        if (n - i < len)
            return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<std::uint8_t>(bytes[i + k]);
            if ((c & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: E2 82 AC gives 0x2, 0x82, then 0x20AC.
            cp = (cp << 6) | (c & 0x3F);
        }
        // Refuses E0 80 80 (overlong), ED A0 80 (0xD800, a surrogate) and F4 90 80 80 (0x110000,
        // too large).
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

bool nesting_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so \" does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 1, "[1]" passes and "[[1]]" fails at its second bracket.
            if (++depth > limit)
                return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A stray closing bracket is ignored here, since the unsigned depth would wrap below
            // 0; the parser judges the syntax.
            --depth;
        }
    }
    return true;
}

namespace {

// The length of the white-space character that `text` begins with, or 0.
std::size_t space_at_front(std::string_view text) {
    if (text.empty())
        return 0;
    const auto b = static_cast<std::uint8_t>(text[0]);
    if (b == ' ' || (b >= 0x09 && b <= 0x0D))
        return 1;
    static constexpr std::string_view wide[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001",
                                                "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                                "\u2007", "\u2008", "\u2009", "\u200A", "\u2028",
                                                "\u2029", "\u202F", "\u205F", "\u3000"};
    for (std::string_view w : wide)
        if (text.starts_with(w))
            return w.size();
    return 0;
}

// The length of the white-space character that `text` ends with, or 0.
std::size_t space_at_back(std::string_view text) {
    if (text.empty())
        return 0;
    std::size_t start = text.size() - 1;
    // Steps back over continuation bytes to the lead byte, so a character of several bytes is
    // compared whole.
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80)
        --start;
    const std::string_view last = text.substr(start);
    return space_at_front(last) == last.size() ? last.size() : 0;
}

} // namespace

std::string_view trim(std::string_view text) {
    while (std::size_t n = space_at_front(text))
        text.remove_prefix(n);
    while (std::size_t n = space_at_back(text))
        text.remove_suffix(n);
    return text;
}

} // namespace lines
