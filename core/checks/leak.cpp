/*
 * Finds secrets, personal data and never-mention words in outgoing text and returns them as sorted
 * marks. The recognisers run in a fixed order over one shared Claims, each on the text and then on
 * its folded copy, so a range belongs to the first that claims it. Claims maps offsets of the
 * folded copy back to the text before comparing them, which lets both readings share one set of
 * taken ranges. Never-mention words are searched last, with one joined pattern and outside Claims.
 */
#include "core/checks/leak.h"

#include "core/checks/recognisers.h"
#include "core/records/utf8.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <iterator>
#include <tuple>

namespace checks {

std::string Leak::explain() const {
    switch (variant_) {
    case Variant::Secret:
        return "looks like a secret (" + std::string(label_) + ")";
    case Variant::Email:
        return "an email address";
    case Variant::Phone:
        return "a phone number";
    case Variant::BankAccount:
        return "a bank account number";
    case Variant::BirthDate:
        return "a date of birth";
    case Variant::HomeAddress:
        return "a home address";
    case Variant::UserPath:
        return "a path that names a user";
    case Variant::NeverMention:
        return "a word from your never-mention list";
    }
    // Not reached for the listed variants, since each case returns.
    return {};
}

// Only the pointer and the view are kept, so the folded copy and the text must stay alive until
// the next call changes them.
void Claims::through(const FoldedText *folded, std::string_view text) {
    folded_ = folded;
    text_ = text;
}

// at[i] is the place in the text that byte i of the folded copy came from. If byte 2 came from
// place 2, and bytes 3 and 4 both from a two-byte character at 3, then [2, 4) maps to an end of 3
// and is widened to [2, 5).
std::pair<std::size_t, std::size_t> Claims::original(std::size_t start, std::size_t end) const {
    if (!folded_)
        return {start, end};
    const auto &at = folded_->at;
    start = std::min(start, at.size() - 1);
    end = std::min(end, at.size() - 1);
    std::size_t s = at[start], e = at[end];
    // An end inside the bytes one character folded to takes that whole character.
    if (end > start && at[end - 1] == e && e < text_.size())
        e += utf8::at(text_, e).size;
    return {s, std::max(e, s)};
}

bool Claims::claim(std::size_t start, std::size_t end, Leak kind) {
    std::tie(start, end) = original(start, end);
    if (start >= end)
        return false;
    // Taken ranges never overlap, so only the last one that starts before `end` can reach it.
    auto next = taken_.lower_bound(end);
    // With [5, 10) taken, [8, 12) is refused because 10 > 8, while [10, 12) is accepted because
    // the two only touch.
    if (next != taken_.begin() && std::prev(next)->second > start)
        return false;
    taken_.emplace_hint(next, start, end);
    marks_.push_back({start, end, kind});
    return true;
}

// With [4, 6) taken, a rest of [2, 10) is claimed as [2, 4) and [6, 10).
void Claims::claim_rest(std::size_t start, std::size_t end, Leak kind) {
    std::tie(start, end) = original(start, end);
    std::size_t at = start;
    auto next = taken_.upper_bound(at);
    // The range before next starts at or before at and may cover it; the walk then begins where
    // that range ends.
    if (next != taken_.begin() && std::prev(next)->second > at)
        at = std::prev(next)->second;
    while (at < end) {
        const std::size_t gap_end = next == taken_.end() ? end : std::min(next->first, end);
        if (gap_end > at) {
            // Inserting into a map leaves its iterators valid, so next is still the range after
            // the gap.
            taken_.emplace_hint(next, at, gap_end);
            marks_.push_back({at, gap_end, kind});
        }
        if (next == taken_.end())
            break;
        at = std::max(at, next->second);
        ++next;
    }
}

// The offsets are those of the text the recogniser searched, folded or not; claim_rest maps them
// back.
void Claims::claim_stopped(const Matches &matches, std::size_t end, Leak kind) {
    if (matches.stopped_at)
        claim_rest(*matches.stopped_at, end, kind);
}

namespace {

// A letter, digit or "_": a word's edge, where the pattern wants a word boundary.
bool word_edge(char32_t c) {
    return c == U'_' || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
           u_isdigit(static_cast<UChar32>(c));
}

// A \b is added only beside a word character, because beside any other it would demand a word
// character on the far side: c++ becomes \bc\+\+ and still matches before a space. The word must
// not be empty; create has already refused such words.
std::string literal_piece(std::string_view word) {
    std::string piece;
    const char32_t first = utf8::at(word, 0).code;
    std::size_t last_at = 0;
    for (std::size_t at = 0; at < word.size(); at += utf8::at(word, at).size)
        last_at = at;
    const char32_t last = utf8::at(word, last_at).code;
    if (word_edge(first))
        piece += R"(\b)";
    for (char c : word) {
        const auto b = static_cast<unsigned char>(c);
        // Every ASCII character but letters and digits is quoted; others mean themselves.
        if (b < 0x80 &&
            !((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')))
            piece += '\\';
        piece += c;
    }
    if (word_edge(last))
        piece += R"(\b)";
    return piece;
}

} // namespace

std::expected<NeverMention, std::string> NeverMention::create(std::span<const std::string> words) {
    // Without this return the pattern would be a bare (?i), which matches empty text at every
    // place.
    if (words.empty())
        return NeverMention{};
    for (const auto &word : words) {
        const std::string_view trimmed = utf8::trim(word);
        if (utf8::count(trimmed) < 2)
            return std::unexpected("\"" + std::string(trimmed) +
                                   "\" is too short for the never-mention list; use at least two "
                                   "characters");
    }
    std::string text = "(?i)";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0)
            text += '|';
        text += literal_piece(utf8::trim(words[i]));
    }
    auto pattern = Pattern::compile(text);
    if (!pattern)
        return std::unexpected(pattern.error());
    return NeverMention{std::move(*pattern)};
}

std::vector<LeakMark> outgoing(std::string_view text, const NeverMention &never, Budget budget) {
    Claims claims;
    const std::optional<FoldedText> folded = fold_text(text);
    // The order decides who wins: digits inside a claimed secret cannot be claimed again as a
    // phone number.
    for (auto *step : {secret_table, setting_lines, emails, bank_accounts, phone_numbers,
                       birth_dates, home_addresses, user_paths}) {
        step(text, claims, budget);
        if (folded) {
            claims.through(&*folded, text);
            step(folded->text, claims, budget);
            // Back to plain offsets, or the next recogniser's ranges in the text would be mapped
            // as if they lay in the folded copy.
            claims.through(nullptr, text);
        }
    }
    std::vector<LeakMark> marks = std::move(claims.marks());
    // Never-mention words are not claimed: they may lie over any finding and block none.
    if (never.pattern) {
        const Matches words = all_matches(*never.pattern, text, budget);
        for (const auto &m : words.found)
            marks.push_back({m.start(), m.end(), Leak::Variant::NeverMention});
        // A search that stopped at the very end left nothing unread, so no empty mark is added.
        if (words.stopped_at && *words.stopped_at < text.size())
            marks.push_back({*words.stopped_at, text.size(), Leak::Variant::NeverMention});
    }
    std::stable_sort(marks.begin(), marks.end(), [](const LeakMark &a, const LeakMark &b) {
        return std::pair(a.start, a.end) < std::pair(b.start, b.end);
    });
    return marks;
}

} // namespace checks
