// The store's full-text index: search terms, filters and hits, and the free helpers of the
// search area. The methods are declared in core/store/store.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store {

// The most hits one search returns.
constexpr std::size_t search_limit = 200;
// Kept files larger than this are not indexed.
constexpr std::uint64_t kept_text_limit = 1048576;

// Optional limits of a search.
struct Filter {
    std::optional<std::int64_t> from;   // sent_at >= from
    std::optional<std::int64_t> before; // sent_at < before
    std::optional<std::string> room;
    std::optional<std::string> author; // exact member identity
    bool files_only = false;           // attachment and kept file texts only
};

// One search result. `snippet` marks each matched term with U+0001 before and U+0002 after it,
// and "…" where the piece cuts the text short.
struct Hit {
    std::string message_id;
    std::string room;
    std::string author;
    std::int64_t sent_at = 0;
    std::optional<std::string> file; // the attachment or file name; none for message text
    std::string snippet;
    std::optional<std::string> body; // the whole text, for message text rows only

    bool operator==(const Hit &) const = default;
};

// Splits the user's text into search terms at every character that is not alphanumeric (an
// ASCII letter or digit, Unicode Alphabetic, or a number of category Nd, Nl or No). Bytes that
// are not UTF-8 separate terms too. Empty pieces are dropped.
std::vector<std::string> search_terms(std::string_view text);

// The FTS5 match expression of the terms: each in double quotes, joined by spaces. A term holds
// only alphanumeric characters, so it can carry no query syntax.
std::string match_expression(const std::vector<std::string> &terms);

} // namespace store
