// Regular expressions of the content checks (ICU's syntax and engine) and their searches over
// UTF-8 text in place, with byte offsets and a time limit on every search.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace checks {

// A byte range of the searched text. A group that took no part in a match is absent.
struct Span {
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::size_t start = none;
    std::size_t end = none;
    bool present() const { return start != none; }
    bool operator==(const Span &) const = default;
};

// One match: the whole match and capture groups 1 to 4 (absent past the pattern's groups).
struct Match {
    std::array<Span, 5> spans;
    std::size_t start() const { return spans[0].start; }
    std::size_t end() const { return spans[0].end; }
    const Span &group(std::size_t n) const { return spans[n]; }
    bool operator==(const Match &) const = default;
};

// How long one search may run, in the engine's time-limit units (each about ten thousand steps
// of its work): `base`, plus one more for every `bytes_per_unit` bytes ahead of the search (none
// when it is 0). A search over a text that is linear in its length stays far inside it.
struct Budget {
    std::int32_t base = 1000;
    std::size_t bytes_per_unit = 16;
    std::int32_t limit(std::size_t ahead) const;
};

// The successive non-overlapping matches of a search, left to right. When the time limit or the
// engine's backtracking memory stopped it, `stopped_at` is where the search that stopped began
// (the end of the last match, or the start).
struct Matches {
    std::vector<Match> found;
    std::optional<std::size_t> stopped_at;
    bool operator==(const Matches &) const = default;
};

// A compiled pattern; copies share it, and several threads may search with it at once.
class Pattern {
public:
    // Compiles a pattern in ICU's syntax; fails with the engine's name of the error.
    static std::expected<Pattern, std::string> compile(std::string_view text);

private:
    struct Compiled;
    explicit Pattern(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
    std::shared_ptr<const Compiled> compiled_;
    friend class Search;
};

// Searches of one pattern over one text, which is read in place and must outlive the search.
// The text is taken as UTF-8; offsets are bytes and lie on character boundaries.
class Search {
public:
    Search(const Pattern &pattern, std::string_view text, Budget budget);
    ~Search();
    Search(const Search &) = delete;
    Search &operator=(const Search &) = delete;

    // The leftmost match that starts at or after `from` (the text before it still counts for
    // `\b` and look-behind); none when there is none or when the search was stopped.
    std::optional<Match> find(std::size_t from);
    // Whether the pattern matches starting exactly at `at`.
    bool looking_at(std::size_t at);
    // Searches `text` from now on instead, with the same pattern (the engine's state is reused).
    void retarget(std::string_view text);
    // True when the last call was stopped by the time limit or the engine's memory limit.
    bool stopped() const { return stopped_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    Budget budget_;
    std::size_t size_;
    bool stopped_ = false;
};

// All successive non-overlapping matches of `pattern` in `text`, each search starting where the
// previous match ended.
Matches all_matches(const Pattern &pattern, std::string_view text, Budget budget);

// The process-wide cell of one fixed pattern, compiled once on first use (also when several
// threads ask at once) and never freed, so a worker still checking while the program exits
// reads a live pattern.
class Cell {
public:
    // The cell's pattern, compiled from `text` on first use; a text that does not compile stops
    // the process with `message`.
    const Pattern &get(std::string_view text, const char *message);

private:
    std::once_flag once_;
    const Pattern *pattern_ = nullptr;
};

// The pattern of `cell`, compiled from `text` on first use; stops the process with "check
// pattern" when the text does not compile.
const Pattern &re(Cell &cell, std::string_view text);

// The pattern `\b`: with Search::looking_at it tells whether the engine's word boundary holds at
// a place of the text.
const Pattern &word_boundary();

} // namespace checks
