/*
 * Finds the plain ASCII character that a non-ASCII one resembles, trying cheap answers before the
 * costly one. look_alike goes through arithmetic on code ranges, a binary search of a small table
 * and a cache, and asks ICU through confusable_fold only when these give nothing, so the earlier
 * steps take precedence over ICU's answer. The spoof checker and the cache are shared by the whole
 * process, the cache under a mutex.
 */
#include "core/checks/confusables.h"

#include "core/checks/fold.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>

#include <mutex>
#include <system_error>
#include <unordered_map>

namespace checks {

namespace {

// Holds 16-bit codes only, so a character above U+FFFF can't be listed here; from_table compares
// at full width and simply finds no match for one.
struct Entry {
    char16_t code;
    char result;
};

// Sorted by code point.
constexpr Entry table[] = {
    {0x0131, 'i'}, {0x0251, 'a'}, {0x0261, 'g'}, {0x0269, 'i'}, {0x0274, 'n'}, {0x0280, 'r'},
    {0x028F, 'y'}, {0x0391, 'A'}, {0x0392, 'B'}, {0x0395, 'E'}, {0x0396, 'Z'}, {0x0397, 'H'},
    {0x0399, 'I'}, {0x039A, 'K'}, {0x039C, 'M'}, {0x039D, 'N'}, {0x039F, 'O'}, {0x03A1, 'P'},
    {0x03A4, 'T'}, {0x03A5, 'Y'}, {0x03A7, 'X'}, {0x03B1, 'a'}, {0x03B5, 'e'}, {0x03B9, 'i'},
    {0x03BA, 'k'}, {0x03BD, 'v'}, {0x03BF, 'o'}, {0x03C1, 'p'}, {0x03C4, 't'}, {0x03C5, 'u'},
    {0x03C7, 'x'}, {0x0405, 'S'}, {0x0406, 'I'}, {0x0408, 'J'}, {0x0410, 'A'}, {0x0412, 'B'},
    {0x0415, 'E'}, {0x041A, 'K'}, {0x041C, 'M'}, {0x041D, 'H'}, {0x041E, 'O'}, {0x0420, 'P'},
    {0x0421, 'C'}, {0x0422, 'T'}, {0x0423, 'Y'}, {0x0425, 'X'}, {0x0430, 'a'}, {0x0435, 'e'},
    {0x043E, 'o'}, {0x0440, 'p'}, {0x0441, 'c'}, {0x0443, 'y'}, {0x0445, 'x'}, {0x0455, 's'},
    {0x0456, 'i'}, {0x0458, 'j'}, {0x04BB, 'h'}, {0x0501, 'd'}, {0x051B, 'q'}, {0x051D, 'w'},
    {0x0561, 'w'}, {0x0570, 'h'}, {0x0578, 'n'}, {0x057D, 'u'}, {0x0581, 'g'}, {0x0584, 'p'},
    {0x0585, 'o'},
};

std::optional<char32_t> from_table(char32_t c) {
    // Lower-bound search over the half-open range [lo, hi). It needs the table in ascending order:
    // an entry added out of place may never be found.
    std::size_t lo = 0, hi = std::size(table);
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (table[mid].code < c)
            lo = mid + 1;
        else
            hi = mid;
    }
    // lo equals the table's size when c is above the last entry, so the bound is tested before the
    // read.
    if (lo < std::size(table) && table[lo].code == c)
        return static_cast<char32_t>(table[lo].result);
    return std::nullopt;
}

const USpoofChecker *spoof_checker() {
    // Opened once on first use and kept. A failed opening is kept too, as null, and
    // confusable_fold then gives none for every character.
    static const USpoofChecker *checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        USpoofChecker *made = uspoof_open(&status);
        return U_SUCCESS(status) ? made : nullptr;
    }();
    return checker;
}

bool ascii_alnum(UChar32 c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The cache holds at most this many characters; later ones are worked out each time.
constexpr std::size_t cache_limit = 1 << 16;

} // namespace

std::optional<char32_t> confusable_fold(char32_t c) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2 *nfkc = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status) || !nfkc)
        return std::nullopt;
    icu::UnicodeString one;
    one.append(static_cast<UChar32>(c));
    icu::UnicodeString normal = nfkc->normalize(one, status);
    // Counts code points, not UTF-16 units. The ligature U+FB01 normalizes to "fi", two
    // characters, and gives none.
    if (U_FAILURE(status) || normal.countChar32() != 1)
        return std::nullopt;
    const USpoofChecker *checker = spoof_checker();
    if (!checker)
        return std::nullopt;
    char16_t skeleton[32];
    const std::int32_t length = uspoof_getSkeleton(checker, 0, normal.getBuffer(), normal.length(),
                                                   skeleton, std::size(skeleton), &status);
    // A skeleton too long for the buffer sets a failure status, so it ends here as none instead of
    // being cut short.
    if (U_FAILURE(status) || length <= 0)
        return std::nullopt;
    // One ASCII letter or digit, with any marks beside it.
    const icu::UnicodeString result(skeleton, length);
    std::optional<char32_t> letter;
    for (std::int32_t i = 0; i < result.length();) {
        const UChar32 r = result.char32At(i);
        i += U16_LENGTH(r);
        if (is_mark(static_cast<char32_t>(r)))
            continue;
        if (letter || !ascii_alnum(r))
            return std::nullopt;
        letter = static_cast<char32_t>(r);
    }
    return letter;
}

std::optional<char32_t> look_alike(char32_t c) {
    if (c < 0x80)
        return std::nullopt;
    // Thirteen alphabets of 52, capitals before small letters: U+1D41A is at offset 26 and gives
    // 'a', U+1D434 at offset 52 wraps to 0 and gives 'A'.
    if (c >= 0x1D400 && c <= 0x1D6A3) {
        const char32_t i = (c - 0x1D400) % 52;
        return i < 26 ? U'A' + i : U'a' + (i - 26);
    }
    // Five runs of ten digits: U+1D7D8 is at offset 10 and gives '0'.
    if (c >= 0x1D7CE && c <= 0x1D7FF)
        return U'0' + (c - 0x1D7CE) % 10;
    if (auto hit = from_table(c))
        return hit;
    // The whole range shifts by one constant, punctuation included: U+FF21 gives 'A' and U+FF01
    // gives '!'.
    if (c >= 0xFF01 && c <= 0xFF5E)
        return c - 0xFEE0;

    // Never destroyed: a worker may still fold a text while the program exits.
    static std::mutex &mutex = *new std::mutex;
    // Keeps empty results as well, so a character without a look-alike isn't put through ICU
    // again.
    static auto &cache = *new std::unordered_map<char32_t, std::optional<char32_t>>;
    // Deferred so that locking happens inside the try; if it throws, the answer is worked out
    // without the cache.
    std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
    try {
        lock.lock();
    } catch (const std::system_error &) {
        return confusable_fold(c);
    }
    if (auto it = cache.find(c); it != cache.end())
        return it->second;
    // Runs with the mutex held, so confusable_fold must not call look_alike: the mutex isn't
    // recursive.
    auto folded = confusable_fold(c);
    if (cache.size() < cache_limit)
        cache.emplace(c, folded);
    return folded;
}

} // namespace checks
