/*
 * Folds text to the form the checks compare, keeping a map back to the original bytes. fold_text
 * decodes one character at a time, skips dropped and invisible ones and passes other non-ASCII
 * ones to fold_char, which decomposes them and hands each piece to put. There marks fall away and
 * look_alike replaces what imitates ASCII.
 */
#include "core/checks/fold.h"

#include "core/checks/confusables.h"
#include "core/records/utf8.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace checks {

namespace {

void put(Folded &out, char32_t c) {
    // Pieces beyond the array's capacity are left out silently.
    if (is_mark(c) || out.size >= out.chars.size())
        return;
    // Handled before look_alike can pick a single letter for it. The nested calls pass ASCII, so
    // they go no deeper.
    if (c == 0x00DF || c == 0x1E9E) {
        put(out, U's');
        put(out, U's');
        return;
    }
    out.chars[out.size++] = c < 0x80 ? c : look_alike(c).value_or(c);
}

const icu::Normalizer2 *nfkd() {
    // Null when ICU can't supply the instance; fold_char then folds the character undecomposed.
    static const icu::Normalizer2 *instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2 *n = icu::Normalizer2::getNFKDInstance(status);
        return U_SUCCESS(status) ? n : nullptr;
    }();
    return instance;
}

} // namespace

bool dropped_char(char32_t c) {
    return c == 0x00AD || (c >= 0x0300 && c <= 0x036F) || c == 0x200C || c == 0x200D ||
           c == 0xFE0E || c == 0xFE0F;
}

bool invisible_char(char32_t c) {
    if (c < 0x00AD)
        return false;
    static constexpr Range ranges[] = {
        {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C}, {0x115F, 0x1160},
        {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200B}, {0x200E, 0x200F},
        {0x202A, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164}, {0xFE00, 0xFE0D},
        {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB}, {0x1BCA0, 0x1BCA3},
        {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    };
    return in(ranges, c);
}

std::optional<FoldedText> fold_text(std::string_view text) {
    std::size_t i = 0;
    // Plain ASCII text, the common case, returns here before anything is allocated.
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80)
        ++i;
    if (i == text.size())
        return std::nullopt;
    FoldedText out;
    out.text.reserve(text.size());
    out.at.reserve(text.size() + 1);
    out.text.append(text.substr(0, i));
    for (std::size_t k = 0; k < i; ++k)
        out.at.push_back(k);
    bool changed = false;
    while (i < text.size()) {
        const auto ch = utf8::at(text, i);
        const std::size_t before = out.text.size();
        if (ch.code < 0x80) {
            out.text += static_cast<char>(ch.code);
        } else if (!dropped_char(ch.code) && !invisible_char(ch.code)) {
            const Folded f = fold_char(ch.code);
            for (std::size_t k = 0; k < f.size; ++k)
                utf8::append(out.text, f.chars[k]);
        }
        const std::size_t added = out.text.size() - before;
        // A character that folds to its own bytes is no change, so text of only such characters
        // still gives none.
        if (added != ch.size || out.text.compare(before, added, text.substr(i, ch.size)) != 0)
            changed = true;
        // Each byte added points to the start of its source character: "aß" becomes "ass" with
        // offsets 0, 1, 1 and the closing 3.
        for (std::size_t k = before; k < out.text.size(); ++k)
            out.at.push_back(i);
        i += ch.size;
    }
    if (!changed)
        return std::nullopt;
    // Lets a match that ends at the last folded byte be mapped back to an end offset.
    out.at.push_back(text.size());
    return out;
}

bool is_mark(char32_t c) {
    // No mark lies below U+0300, so the property lookup is skipped there.
    return c >= 0x0300 && (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0;
}

Folded fold_char(char32_t c) {
    Folded out;
    if (c < 0x80) {
        out.chars[0] = c;
        out.size = 1;
        return out;
    }
    icu::UnicodeString pieces;
    const icu::Normalizer2 *n = nfkd();
    // False when the character has no decomposition. U+00E9 splits into 'e' and U+0301, and put
    // drops the second.
    if (n && n->getDecomposition(static_cast<UChar32>(c), pieces)) {
        for (std::int32_t i = 0; i < pieces.length();) {
            const UChar32 p = pieces.char32At(i);
            put(out, static_cast<char32_t>(p));
            i += U16_LENGTH(p);
        }
    } else {
        put(out, c);
    }
    return out;
}

} // namespace checks
