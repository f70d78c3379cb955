// Reading one bounded line at a time from a file descriptor (standard input, or the session
// socket), and the UTF-8 checks the session tool makes on what it reads.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace lines {

// A buffered reader of 8,192 bytes over a file descriptor it does not own.
class Reader {
public:
    explicit Reader(int fd) : fd_(fd) {}
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    // The bytes held in the buffer, refilled by one read when it is empty; an empty view means
    // the input has ended. A failed read (interruptions retried) is its error.
    std::expected<std::string_view, std::error_code> fill();
    // Drops the first `n` bytes of what fill() returned.
    void consume(std::size_t n);

private:
    int fd_;
    char buffer_[8192];
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// The outcome of reading one line.
struct LineRead {
    enum class Kind {
        Line,    // `text` holds the line, without its newline and one carriage return
        End,     // the input ended with nothing pending
        TooLong, // the line was longer than the limit; it was read to its newline and dropped
        NotUtf8, // the line's bytes are not valid UTF-8
    };
    Kind kind = Kind::End;
    std::string text;
};

// Reads one line of at most `limit` bytes before its newline (a trailing carriage return
// counted). A final line without a newline counts as a line. A read error is returned as such.
std::expected<LineRead, std::error_code> read_line_bounded(Reader &reader, std::size_t limit);

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool valid_utf8(std::string_view bytes);

// True when the JSON text `text` nests arrays and objects at most `limit` deep (brackets inside
// strings not counted). Deeper values are refused before parsing: copying or writing them
// would recurse past the stack.
bool nesting_within(std::string_view text, std::size_t limit);

// `text` (valid UTF-8) without the Unicode white space at both ends.
std::string_view trim(std::string_view text);

} // namespace lines
