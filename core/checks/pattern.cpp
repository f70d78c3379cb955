/*
 * Runs ICU regular expressions over UTF-8 text with a time limit on each search. Pattern::compile
 * makes the shared compiled form, a Search binds one matcher to one text, and all_matches drives a
 * Search from match to match. A search that ICU ends with an error, or that has no matcher, sets
 * stopped_, and callers must check it to tell an unfinished search from one that found nothing.
 * Cell compiles a fixed pattern on first use and keeps it for the life of the process.
 */
#include "core/checks/pattern.h"

#include <unicode/regex.h>
#include <unicode/utext.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace checks {

struct Pattern::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
};

// With the default budget, 160000 bytes ahead give 1000 + 160000 / 16 = 11000 units. The sum is
// made in 64 bits and then clamped, so a very long text cannot wrap to a negative limit.
std::int32_t Budget::limit(std::size_t ahead) const {
    const std::int64_t more =
        bytes_per_unit == 0 ? 0 : static_cast<std::int64_t>(ahead / bytes_per_unit);
    const std::int64_t total = static_cast<std::int64_t>(base) + more;
    // 0 would mean no limit at all.
    if (total < 1)
        return 1;
    return total > std::numeric_limits<std::int32_t>::max()
               ? std::numeric_limits<std::int32_t>::max()
               : static_cast<std::int32_t>(total);
}

std::expected<Pattern, std::string> Pattern::compile(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse{};
    std::unique_ptr<icu::RegexPattern> pattern(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(icu::StringPiece(
                                       text.data(), static_cast<std::int32_t>(text.size()))),
                                   0, parse, status));
    if (U_FAILURE(status) || !pattern)
        return std::unexpected(std::string(u_errorName(status)));
    auto compiled = std::make_shared<Compiled>();
    compiled->pattern = std::move(pattern);
    return Pattern(std::move(compiled));
}

struct Search::State {
    UText text = UTEXT_INITIALIZER;
    std::unique_ptr<icu::RegexMatcher> matcher;
    std::int32_t groups = 0;
    ~State() {
        // The matcher reads through the UText, so it goes first. UTEXT_INITIALIZER makes the close
        // valid even if no text was ever opened.
        matcher.reset();
        utext_close(&text);
    }
};

// The matcher refers to the compiled pattern without owning it, and the Search keeps no share of
// it, so some copy of the Pattern must outlive the Search.
Search::Search(const Pattern &pattern, std::string_view text, Budget budget)
    : state_(std::make_unique<State>()), budget_(budget), size_(0) {
    UErrorCode status = U_ZERO_ERROR;
    state_->matcher.reset(pattern.compiled_->pattern->matcher(status));
    if (U_FAILURE(status))
        state_->matcher.reset();
    if (state_->matcher)
        state_->groups = state_->matcher->groupCount();
    retarget(text);
}

void Search::retarget(std::string_view text) {
    size_ = text.size();
    if (!state_->matcher)
        return;
    UErrorCode status = U_ZERO_ERROR;
    // An empty view may have no data; the engine wants a pointer all the same.
    const char *data = text.data() != nullptr ? text.data() : "";
    // Opening again on the same UText reuses it, so one Search can go through many texts.
    utext_openUTF8(&state_->text, data, static_cast<std::int64_t>(text.size()), &status);
    if (U_SUCCESS(status))
        state_->matcher->reset(&state_->text);
    // The matcher is dropped for good: later calls return early above, and each search within the
    // text's bounds reports itself as stopped.
    if (U_FAILURE(status))
        state_->matcher.reset();
}

Search::~Search() = default;

std::optional<Match> Search::find(std::size_t from) {
    stopped_ = false;
    // A start equal to size_ is allowed, since a pattern may match empty text at the end.
    if (from > size_)
        return std::nullopt;
    // A matcher that could not be made finds nothing it could vouch for: the search stops.
    if (!state_->matcher) {
        stopped_ = true;
        return std::nullopt;
    }
    icu::RegexMatcher &m = *state_->matcher;
    UErrorCode status = U_ZERO_ERROR;
    m.setTimeLimit(budget_.limit(size_ - from), status);
    // find(start) resets the matcher, and with it the time spent so far.
    const bool found = m.find(static_cast<std::int64_t>(from), status);
    if (U_FAILURE(status)) {
        stopped_ = true;
        return std::nullopt;
    }
    if (!found)
        return std::nullopt;
    Match match;
    // Match has room for the whole match and four groups. A pattern with six groups fills spans 0
    // to 4; one with a single group fills 0 and 1 and leaves the others absent.
    const std::int32_t last = std::min<std::int32_t>(state_->groups, match.spans.size() - 1);
    for (std::int32_t g = 0; g <= last; ++g) {
        const std::int64_t start = m.start64(g, status);
        const std::int64_t end = m.end64(g, status);
        if (U_FAILURE(status)) {
            stopped_ = true;
            return std::nullopt;
        }
        // ICU gives -1 for a group that took no part in the match; its span keeps the value none.
        if (start >= 0)
            match.spans[g] = {static_cast<std::size_t>(start), static_cast<std::size_t>(end)};
    }
    return match;
}

bool Search::looking_at(std::size_t at) {
    stopped_ = false;
    if (at > size_)
        return false;
    if (!state_->matcher) {
        stopped_ = true;
        return false;
    }
    icu::RegexMatcher &m = *state_->matcher;
    UErrorCode status = U_ZERO_ERROR;
    m.setTimeLimit(budget_.limit(size_ - at), status);
    // The match must begin at the given place but need not reach the end of the text.
    const bool found = m.lookingAt(static_cast<std::int64_t>(at), status);
    if (U_FAILURE(status)) {
        stopped_ = true;
        return false;
    }
    return found;
}

Matches all_matches(const Pattern &pattern, std::string_view text, Budget budget) {
    Matches out;
    Search search(pattern, text, budget);
    std::size_t from = 0;
    while (from <= text.size()) {
        auto m = search.find(from);
        if (!m) {
            if (search.stopped())
                out.stopped_at = from;
            break;
        }
        from = m->end();
        // No pattern of the checks matches empty text; step over a character if one does.
        if (m->end() == m->start()) {
            // Without this step the same empty match would be found forever. Bytes of the form
            // 10xxxxxx continue a character, so before a three-byte character at 0 the search goes
            // on from 3. At the end of the text the step passes text.size() and ends the loop.
            ++from;
            while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80)
                ++from;
        }
        out.found.push_back(*m);
    }
    return out;
}

const Pattern &Cell::get(std::string_view text, const char *message) {
    // Only the first call's text is compiled and later ones are ignored, so a cell must be given
    // the same text each time. call_once also makes the finished pointer visible to threads that
    // waited.
    std::call_once(once_, [&] {
        auto compiled = Pattern::compile(text);
        if (!compiled) {
            std::fprintf(stderr, "%s\n", message);
            std::abort();
        }
        pattern_ = new Pattern(std::move(*compiled));
    });
    return *pattern_;
}

const Pattern &re(Cell &cell, std::string_view text) {
    return cell.get(text, "check pattern");
}

const Pattern &word_boundary() {
    // One cell serves all calls, so \b is compiled once.
    static Cell cell;
    return re(cell, R"(\b)");
}

} // namespace checks
