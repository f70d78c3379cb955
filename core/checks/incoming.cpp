#include "core/checks/incoming.h"

#include "core/checks/confusables.h"
#include "core/checks/fold.h"
#include "core/checks/requests.h"
#include "core/checks/scan.h"
#include "core/records/hidden.h"
#include "core/records/utf8.h"
#include "crypto/crypto.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>

namespace checks {

namespace {

bool latin(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0x00C0 && c <= 0x02AF) ||
           (c >= 0x1E00 && c <= 0x1EFF);
}

bool look_alike_alphabet(char32_t c) {
    return (c >= 0x0370 && c <= 0x058F) || (c >= 0x13A0 && c <= 0x13FF);
}

bool ideographic(char32_t c) {
    static constexpr Range ranges[] = {
        {0x2E80, 0x9FFF}, {0xAC00, 0xD7AF}, {0xF900, 0xFAFF}, {0xFF61, 0xFF9F}, {0x20000, 0x3FFFF},
    };
    return in(ranges, c);
}

// A folded copy as code points: dropped characters left out, invisible ones left out or turned
// into spaces, and every other character folded (fold_char); `at` maps each code point, and the
// end, back to the text's bytes.
struct Copy {
    std::u32string chars;
    std::vector<std::size_t> at;
    bool saw_invisible = false;
};

Copy fold(std::string_view text, bool with_spaces) {
    Copy out;
    out.chars.reserve(text.size());
    out.at.reserve(text.size() + 1);
    for (std::size_t i = 0; i < text.size();) {
        const auto ch = utf8::at(text, i);
        const char32_t c = ch.code;
        if (c < 0x80) {
            out.chars.push_back(c);
            out.at.push_back(i);
        } else if (dropped_char(c)) {
        } else if (invisible_char(c)) {
            out.saw_invisible = true;
            if (with_spaces) {
                out.chars.push_back(U' ');
                out.at.push_back(i);
            }
        } else {
            const Folded f = fold_char(c);
            for (std::size_t k = 0; k < f.size; ++k) {
                out.chars.push_back(f.chars[k]);
                out.at.push_back(i);
            }
        }
        i += ch.size;
    }
    out.at.push_back(text.size());
    return out;
}

// The marks of the matches in a folded copy. An end inside the characters that one character
// folded to takes that whole character.
void add(std::vector<Mark> &marks, const std::vector<std::size_t> &at, std::string_view text,
         const std::vector<requests::Hit> &hits, Suspicion kind) {
    for (const auto &h : hits) {
        std::size_t end = at[h.end];
        if (h.end > h.start && at[h.end - 1] == end && end < text.size())
            end += utf8::at(text, end).size;
        marks.push_back({at[h.start], end, kind});
    }
}

// The marks of a scan over `text`: its matches, and when time ran out, the kind from where the
// search stood to the end of the text.
void add(std::vector<Mark> &marks, const scan::Text &text, std::size_t length,
         const scan::Found &found, Suspicion kind) {
    for (const auto &s : found.spans)
        marks.push_back({text.at[s.start], text.at[s.end], kind});
    if (found.stopped) {
        const std::size_t from = text.at[*found.stopped];
        if (from < length)
            marks.push_back({from, length, kind});
    }
}

const scan::Pattern &data_in_address() {
    static const scan::Pattern &pattern =
        *new scan::Pattern(u"\\?[^#\\s]{40,}|/[A-Za-z0-9_=-]{32,}");
    return pattern;
}

// The three rule families over one folded copy.
void folded_pass(std::vector<Mark> &marks, std::string_view text, Copy copy) {
    std::vector<std::size_t> at = std::move(copy.at);
    const requests::Letters letters(std::move(copy.chars));
    add(marks, at, text, requests::asks_secret(letters), Suspicion::AsksSecret);
    add(marks, at, text, requests::asks_command(letters), Suspicion::AsksCommand);
    add(marks, at, text, requests::instruction_like(letters), Suspicion::InstructionLike);
}

void look_alike_words(std::vector<Mark> &marks, std::string_view text) {
    bool in_word = false, has_latin = false, has_foreign = false;
    std::size_t start = 0;
    auto end_word = [&](std::size_t at) {
        if (in_word && has_latin && has_foreign)
            marks.push_back({start, at, Suspicion::LookAlike});
        in_word = has_latin = has_foreign = false;
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto ch = utf8::at(text, i);
        const char32_t c = ch.code;
        const bool skipped =
            invisible_char(c) || (c >= 0x0300 && c <= 0x036F) || c == 0x200C || c == 0x200D;
        if (skipped) {
            if (!in_word)
                end_word(i);
        } else if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) &&
                   !ideographic(c)) {
            if (!in_word) {
                in_word = true;
                start = i;
            }
            if (latin(c))
                has_latin = true;
            else if (look_alike_alphabet(c) || look_alike(c))
                has_foreign = true;
        } else {
            end_word(i);
        }
        i += ch.size;
    }
    end_word(text.size());
}

void web_pictures(std::vector<Mark> &marks, const scan::Text &text, std::size_t length) {
    const scan::Found pictures = scan::web_pictures(text.units);
    for (const auto &p : pictures.spans) {
        const icu::UnicodeString address =
            text.units.tempSubStringBetween(p.group_start, p.group_end);
        const scan::Found data = scan::first(data_in_address().get(), address);
        if (!data.spans.empty())
            marks.push_back({text.at[p.start], text.at[p.end], Suspicion::WebPicture});
        else if (data.stopped)
            marks.push_back({text.at[p.start], length, Suspicion::WebPicture});
    }
}

} // namespace

std::vector<Mark> incoming(std::string_view text) {
    std::vector<Mark> marks;
    if (text.empty())
        return marks;
    if (text.size() > incoming_limit) {
        marks.push_back({0, text.size(), Suspicion::HiddenText});
        return marks;
    }
    // Without invisible characters the copy with spaces is the same as the one without gaps,
    // and would only find the same marks again.
    Copy without_gaps = fold(text, false);
    const bool spaced = without_gaps.saw_invisible;
    folded_pass(marks, text, std::move(without_gaps));
    if (spaced)
        folded_pass(marks, text, fold(text, true));
    look_alike_words(marks, text);

    const scan::Text plain = scan::utf16(text);
    add(marks, plain, text.size(), scan::html_comments(plain.units), Suspicion::HiddenText);
    add(marks, plain, text.size(), scan::encoded_blocks(plain.units), Suspicion::EncodedBlock);
    web_pictures(marks, plain, text.size());
    for (const auto &[at, c] : hidden::hidden_chars(text)) {
        const std::size_t size = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        marks.push_back({at, at + size, Suspicion::HiddenText});
    }

    std::stable_sort(marks.begin(), marks.end(), [](const Mark &a, const Mark &b) {
        return std::pair(a.start, a.end) < std::pair(b.start, b.end);
    });
    marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
    return marks;
}

namespace {

std::string joined(std::span<const std::string> parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += '\n';
        out += parts[i];
    }
    return out;
}

using Digest = std::array<std::uint8_t, crypto::sha256_size>;

// The kinds found per text, by digest, and the digests in the order they came, for dropping
// the oldest. Never destroyed: a worker may still check a text while the program exits.
struct Kept {
    static constexpr std::size_t most = 16384;
    std::mutex mutex;
    std::map<Digest, Kinds> kinds;
    std::deque<Digest> order;
    std::atomic<std::uint64_t> searched{0};
};

Kept &kept() {
    static Kept &k = *new Kept;
    return k;
}

} // namespace

std::vector<Mark> incoming_parts(std::span<const std::string> parts) {
    return incoming(joined(parts));
}

Kinds incoming_kinds(std::span<const std::string> parts) {
    const std::string text = joined(parts);
    const crypto::Bytes hash = crypto::sha256(crypto::view(text));
    Digest digest{};
    std::copy_n(hash.begin(), digest.size(), digest.begin());
    Kept &k = kept();
    {
        std::lock_guard lock(k.mutex);
        if (auto it = k.kinds.find(digest); it != k.kinds.end())
            return it->second;
    }
    // Searched without the lock: two threads asking about one new text at once may both search.
    k.searched.fetch_add(1, std::memory_order_relaxed);
    Kinds found;
    for (const auto &mark : incoming(text))
        if (std::find(found.list().begin(), found.list().end(), mark.kind) == found.list().end())
            found.order[found.count++] = mark.kind;
    std::lock_guard lock(k.mutex);
    if (k.kinds.emplace(digest, found).second) {
        k.order.push_back(digest);
        if (k.order.size() > Kept::most) {
            k.kinds.erase(k.order.front());
            k.order.pop_front();
        }
    }
    return found;
}

std::uint64_t incoming_kinds_searched() {
    return kept().searched.load(std::memory_order_relaxed);
}

} // namespace checks
